/*
 * Reads one typed property from optional command data. Property finds the name only inside a
 * non-null object, and Str, Num and Bool each return nullopt unless the value found has their
 * kind.
 */
#include "platform/json/json_args.h"

#include <boost/json/value.hpp>

namespace brenic::platform {

namespace {

const boost::json::value* Property(const boost::json::value* args, std::string_view name) {
  if (!args || !args->is_object()) return nullptr;
  return args->get_object().if_contains(boost::json::string_view(name.data(), name.size()));
}

}  // namespace

std::optional<std::string> Str(const boost::json::value* args, std::string_view name) {
  const auto* v = Property(args, name);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string().data(), v->get_string().size());
}

std::optional<double> Num(const boost::json::value* args, std::string_view name) {
  const auto* v = Property(args, name);
  if (!v || !v->is_number()) return std::nullopt;
  // to_number converts int64 and uint64 values as well, so 3 reads as 3.0.
  return v->to_number<double>();
}

std::optional<bool> Bool(const boost::json::value* args, std::string_view name) {
  const auto* v = Property(args, name);
  if (!v || !v->is_bool()) return std::nullopt;
  return v->get_bool();
}

}  // namespace brenic::platform
