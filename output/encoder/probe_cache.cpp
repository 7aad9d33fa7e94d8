/*
 * Reads and writes the encoder probe cache file. Read parses the whole file with Boost.JSON,
 * checks its key against the caller's and converts each result through ResultFrom, failing the
 * whole read on any bad entry. Write builds the document text from each result's ToJson and passes
 * it to WriteText, which writes a temporary file and renames it over the cache.
 */
#include "output/encoder/probe_cache.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>

#include "output/encoder/app_folders.h"
#include "output/encoder/name_pattern.h"

namespace brenic::engine::output::ffmpeg {

namespace json = boost::json;

namespace {

// Returns null unless all five fields are present with their expected JSON types; extra fields are
// ignored. probeMs may be any JSON number, integer or floating, and is converted to double.
std::optional<ProbeResult> ResultFrom(const json::value& v) {
  const json::object* o = v.if_object();
  if (!o) return std::nullopt;
  const json::value* name = o->if_contains("name");
  const json::value* usable = o->if_contains("usable");
  const json::value* hardware = o->if_contains("hardware");
  const json::value* ms = o->if_contains("probeMs");
  const json::value* error = o->if_contains("error");
  if (!name || !name->is_string() || !usable || !usable->is_bool() || !hardware || !hardware->is_bool() || !ms ||
      !ms->is_number() || !error || !(error->is_string() || error->is_null())) {
    return std::nullopt;
  }
  ProbeResult r;
  r.Name = json::value_to<std::string>(*name);
  r.Ok = usable->get_bool();
  r.Hardware = hardware->get_bool();
  r.Ms = ms->to_number<double>();
  // A null error leaves Error empty, so a result written by ToJson with a null error reads back
  // the same way.
  if (error->is_string()) r.Error = json::value_to<std::string>(*error);
  return r;
}

// localtime_r is the reentrant form, so writers on other threads don't share a static tm; the
// pattern yields "yyyy-MM-ddTHH:mm:ss".
std::string SortableLocal(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  return FormatNamePattern("{0:yyyy-MM-dd}T{0:HH:mm:ss}", local);
}

// Built from the results' own texts: nothing is parsed back, so no text in a result can make
// writing fail.
std::string Document(const std::string& key, const std::vector<ProbeResult>& results, std::time_t probed_at) {
  // The key and timestamp go through json::string, so quotes and control characters in them are
  // escaped.
  std::string text = "{\"key\":" + json::serialize(json::string(key)) +
                     ",\"probedAt\":" + json::serialize(json::string(SortableLocal(probed_at))) + ",\"results\":[";
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (i > 0) text += ',';
    text += results[i].ToJson();
  }
  text += "]}";
  return text;
}

// Through a temporary file in the same folder, renamed over the cache.
bool WriteText(const std::string& path, const std::string& text) {
  const auto slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  // The folder must exist before mkostemp can create the temporary file beside the target; rename
  // replaces atomically only within one file system.
  if (!EnsurePrivateFolder(folder)) return false;
  std::string temp = path + ".XXXXXX";
  // mkostemp replaces the six X's with a unique suffix and creates the file exclusively; O_CLOEXEC
  // keeps the descriptor out of spawned processes.
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  // A short write counts as failure; there is no retry loop.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close runs even after a failed write so the descriptor is not leaked, and a close error fails
  // the write too.
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
  // Any failure removes the temporary file, so stray copies don't pile up beside the cache.
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

}  // namespace

std::optional<std::vector<ProbeResult>> ProbeCache::Read(const std::string& path, const std::string& key) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file is a plain miss.
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  boost::system::error_code ec;
  // The error_code overload keeps malformed JSON from throwing.
  const json::value doc = json::parse(text.str(), ec);
  if (ec || !doc.is_object()) return std::nullopt;
  const json::value* file_key = doc.as_object().if_contains("key");
  const json::value* results = doc.as_object().if_contains("results");
  // A different key means the results were probed for another setup, so they are discarded.
  if (!file_key || !file_key->is_string() || file_key->get_string() != key || !results || !results->is_array()) {
    return std::nullopt;
  }
  std::vector<ProbeResult> out;
  for (const json::value& v : results->get_array()) {
    auto r = ResultFrom(v);
    // One malformed result discards the whole cache instead of returning a partial list.
    if (!r) return std::nullopt;
    out.push_back(std::move(*r));
  }
  return out;
}

bool ProbeCache::Write(const std::string& path, const std::string& key, const std::vector<ProbeResult>& results,
                       std::time_t probed_at) {
  // Building or writing the text can throw; any std::exception becomes a false return.
  try {
    return WriteText(path, Document(key, results, probed_at));
  } catch (const std::exception&) {
    return false;  // not written; the results stand without a cache
  }
}

}  // namespace brenic::engine::output::ffmpeg
