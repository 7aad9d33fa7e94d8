/*
 * Serves the virtual camera commands over a VcamTarget and builds the "vcam" state section. Handle
 * picks the command by type. Query merges the writer's status with the module binding's answers,
 * Set makes the writer and switches it, and InstallOrRemove checks the module, then calls the
 * binding and reports the fresh installed answer. The installed answer is cached in fields guarded
 * by mu_, with the binding asked outside the lock. MakeVcamCommands reads BRENIC_VCAM to decide
 * whether Start makes the writer.
 */
#include "host/commands/vcam_commands.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>

#include "host/commands/client_values.h"
#include "host/commands/live_vcam_target.h"
#include "host/document_text.h"
#include "host/live_engine.h"
#include "output/vcam/virtual_cam_native.h"
#include "platform/json/json_args.h"

namespace brenic::engine::host {
namespace {

namespace json = boost::json;
using control::ApiResult;
using output::VirtualCamNative;

// "0x" and the code's 32-bit two's-complement form in eight upper-case hex digits.
std::string HexCode(int32_t code) {
  // Sixteen bytes hold "0x", eight digits and the terminator; -1 prints as 0xFFFFFFFF.
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(code));
  return text;
}

}  // namespace

VcamCommands::VcamCommands(std::unique_ptr<VcamTarget> target, bool start_writer)
    : target_(std::move(target)), start_writer_(start_writer) {}

ApiResult VcamCommands::Handle(std::string_view type, const json::value* data) {
  if (type == "vcam") return Query(data);
  if (type == "vcamSet") return Set(data);
  if (type == "vcamInstall") return InstallOrRemove(true);
  if (type == "vcamRemove") return InstallOrRemove(false);
  // Unlike the switcher handler, an unknown type here is an ordinary failure, not an exception.
  return ApiResult::Fail("unknown_type", std::string(type));
}

void VcamCommands::Start() noexcept {
  // Started without the writer, the camera appears only once a command makes it.
  if (!start_writer_) return;
  try {
    target_->EnsureWriter();
  } catch (...) {
    // The camera stays absent from the state until a command makes the writer.
  }
}

void VcamCommands::Stop() noexcept { target_->StopWriter(); }

std::optional<json::value> VcamCommands::Section(std::string_view key) {
  if (key != "vcam") return std::nullopt;
  return json::value(VcamJson());
}

json::object VcamCommands::VcamJson() {
  json::object o;
  // Without a writer, the three flags read false; "name" is set afterwards in either case,
  // replacing any name in the status.
  if (auto status = target_->WriterStatus()) {
    o = std::move(*status);
  } else {
    o = {{"enabled", false}, {"connected", false}, {"watching", false}};
  }
  o["name"] = kCameraName;
  return o;
}

std::string VcamCommands::NotRegistered(const std::string& module) {
  // The folder is the module's directory, or "." for a bare file name: "lib/m.so" gives "lib".
  const std::size_t slash = module.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : module.substr(0, slash);
  return "the camera is not registered (run " + folder + "/brenic-vcam-host --register " + module + ")";
}

bool VcamCommands::VcamInstalled(bool fresh) {
  if (!fresh) {
    std::lock_guard lock(mu_);
    // A cached answer serves for 5000 ms: checked at 1000, it is reused through 5999 and asked
    // again at 6000.
    if (installed_checked_ && target_->NowMs() - installed_ms_ < kInstalledCacheMs) return installed_;
  }
  // Asked without the lock, so a slow binding blocks no other caller; two callers may both ask,
  // and the later store wins.
  const bool installed = target_->Installed();
  std::lock_guard lock(mu_);
  installed_checked_ = true;
  installed_ = installed;
  // The time is taken after the answer, so the 5 s run from when it was known.
  installed_ms_ = target_->NowMs();
  return installed;
}

ApiResult VcamCommands::Query(const json::value* data) {
  const bool fresh = platform::Bool(data, "fresh").value_or(false);
  json::object o = VcamJson();
  const std::optional<std::string> module = target_->ModulePath();
  o["dll"] = module.has_value();
  o["dllPath"] = OptionalText(module);
  // Support is asked only when a module file exists.
  o["supported"] = module ? target_->Supported() : false;
  const std::optional<std::string> registered = target_->Registered();
  // A registration counts only when its path is an existing file.
  o["registered"] = registered && IsExistingFile(*registered);
  o["registeredPath"] = OptionalText(registered);
  o["installed"] = VcamInstalled(fresh);
  return ApiResult::Success(std::move(o));
}

ApiResult VcamCommands::Set(const json::value* data) {
  const std::optional<bool> on = platform::Bool(data, "on");
  if (!on) return ApiResult::Fail("bad_request", "on: true | false");
  // The writer is made first so the switch has something to act on; a failure to make it throws
  // out of the command.
  target_->EnsureWriter();
  target_->SetEnabled(*on);
  target_->Raise({"vcam"});
  return ApiResult::Success(VcamJson());
}

ApiResult VcamCommands::InstallOrRemove(bool install) {
  const std::optional<std::string> module = target_->ModulePath();
  if (!module) return ApiResult::Fail("vcam_missing", VirtualCamNative::kNotInstalled);
  if (!target_->Supported()) return ApiResult::Fail("vcam_unsupported", VirtualCamNative::kNeedsPipeWire);
  // Registration matters only for install; remove goes ahead without it.
  if (install && !target_->Registered()) return ApiResult::Fail("vcam_not_registered", NotRegistered(*module));
  int32_t code = 0;
  try {
    code = install ? target_->Install() : target_->Remove();
  } catch (const std::exception& e) {
    return ApiResult::Fail("vcam_error", e.what());
  }
  // Negative codes are failures and are shown as hex; zero and positive codes pass.
  if (code < 0) return ApiResult::Fail("vcam_error", HexCode(code));
  if (install) {
    try {
      target_->EnsureWriter();
    } catch (...) {
      target_->Raise({"vcam"});  // the camera was installed all the same
      throw;
    }
  }
  json::object o = VcamJson();
  // Asked fresh, bypassing the cache, so the answer is the outcome of this call.
  o["installed"] = VcamInstalled(true);
  target_->Raise({"vcam"});
  return ApiResult::Success(std::move(o));
}

std::unique_ptr<CommandHandler> MakeVcamCommands(LiveEngine& engine) {
  const char* env = std::getenv("BRENIC_VCAM");
  // Only the exact value "0" keeps the writer from starting; unset or any other value starts it.
  const bool start_writer = !(env && std::string_view(env) == "0");
  return std::make_unique<VcamCommands>(std::make_unique<LiveVcamTarget>(engine), start_writer);
}

}  // namespace brenic::engine::host
