/*
 * Builds the main context first, then a shared loader context and the loader thread. Every later
 * context is tracked weakly so Dispose can count those still alive. Dispose stops the loader
 * before taking the main context, then drops the group's references, so each context and the
 * display end with their last owner.
 */
#include "platform/gl/share_group.h"

#include <cstdio>

#include "platform/gl/gpu_error.h"

namespace brenic::platform::gl {

namespace {
// A process-wide counter, so group ids start at 1 and differ between groups.
std::atomic<uint64_t> g_next_group{1};
}

std::unique_ptr<ShareGroup> ShareGroup::Create(std::shared_ptr<EglDisplay> display, ShareGroupOptions options) {
  auto group = std::unique_ptr<ShareGroup>(new ShareGroup());
  group->display_ = std::move(display);
  group->options_ = options;
  group->id_ = g_next_group.fetch_add(1);
  group->main_ = GpuContext::Create(group->display_, nullptr, "main", group->id_, options.PriorityLevel, options.Debug);
  group->main_->MakeCurrent();
  // Granted only when EGL reports exactly the level asked for; each CreateContext can later clear
  // it.
  group->priority_granted_ = options.PriorityLevel != 0 && group->main_->PriorityLevel() == options.PriorityLevel;
  auto loader_context = group->CreateContext("gpu-loader");
  // The loader context received a null loader from CreateContext because loader_ did not exist
  // yet; the next two lines set it.
  group->loader_ = std::make_shared<GpuLoader>(loader_context);
  group->main_->SetLoader(group->loader_);
  loader_context->SetLoader(group->loader_);
  return group;
}

ShareGroup::~ShareGroup() { Dispose(); }

std::shared_ptr<GpuContext> ShareGroup::CreateContext(std::string name) {
  auto context = GpuContext::Create(display_, main_.get(), std::move(name), id_, options_.PriorityLevel,
                                    options_.Debug);
  if (context->PriorityLevel() != options_.PriorityLevel) priority_granted_ = false;
  context->SetLoader(loader_);
  std::lock_guard lock(contexts_mu_);
  // Expired entries are pruned on each creation, so the list holds only contexts made since the
  // last prune that may still live.
  std::erase_if(contexts_, [](const std::weak_ptr<GpuContext>& c) { return c.expired(); });
  contexts_.push_back(context);
  return context;
}

GpuLoader& ShareGroup::Loader() {
  if (disposed_ || !loader_) throw GpuError("gpu loader stopped");
  return *loader_;
}

void ShareGroup::Dispose() {
  // exchange makes every later call return at once.
  if (disposed_.exchange(true)) return;
  // Stopping the loader first lets its queued jobs and deletes finish before the main context's
  // final glFinish.
  if (loader_) loader_->Stop();
  try {
    main_->MakeCurrent();
    main_->DrainDeletes();
    glFinish();
    main_->Release();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gpu: dispose could not take the main context: %s\n", e.what());
  }
  std::weak_ptr<GpuContext> main = main_;
  loader_.reset();
  main_.reset();
  size_t alive = main.expired() ? 0 : 1;
  {
    std::lock_guard lock(contexts_mu_);
    for (const auto& c : contexts_) alive += c.expired() ? 0 : 1;
  }
  // A thread that outlived its join still holds its context: the display stays open for it.
  if (alive > 0) std::fprintf(stderr, "gpu: %zu contexts still alive at dispose; the display stays open\n", alive);
  display_.reset();
}

}  // namespace brenic::platform::gl
