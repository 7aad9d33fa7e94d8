/*
 * Implements a connection's outbox and send state. Enqueue and TakeText share out_mu_ and out_cv_,
 * and full_states_queued_ counts the FullState items in the queue so an overflow drop can tell
 * whether a later full state still repairs the client's copy. SendFrame writes whole frames under
 * send_mu_ and clears usable_ once the stream can no longer carry another frame. CompleteOutbox
 * and CancelAll set their flag under out_mu_ before notifying, so a waiting TakeText sees the
 * change.
 */
#include "control/client.h"

#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

namespace brenic::engine::control {

Client::Client(int32_t id, platform::UniqueFd socket, int64_t hello_deadline_ns)
    : Id(id),
      FeedSignal(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE)),
      hello_deadline_ns_(hello_deadline_ns),
      socket_(std::move(socket)) {
  // EFD_SEMAPHORE makes each read of FeedSignal take exactly one count, so each queued packet
  // wakes the feed loop once.
  if (!FeedSignal) throw std::system_error(errno, std::generic_category(), "eventfd");
}

bool Client::Enqueue(std::shared_ptr<const std::string> text, TextKind kind) {
  bool lost_state = false;
  {
    std::lock_guard lock(out_mu_);
    // After CompleteOutbox, texts are refused and false is returned, so no full-state request
    // follows.
    if (completed_) return false;
    // The count rises before the overflow check, so the text being queued counts as a newer full
    // state. For example, with a full outbox whose oldest item is a StatePatch and no FullState
    // queued, queuing a FullState leaves the count at 1 after the drop, and lost_state stays
    // false.
    if (kind == TextKind::FullState) ++full_states_queued_;
    if (outbox_.size() >= kOutboxCapacity) {
      // Texts older than the welcome go first; once it is the oldest, the one after it goes.
      const bool keep_front = outbox_.front().kind == TextKind::Welcome;
      // The outbox holds 256 items here, so begin() + 1 exists.
      const auto victim = keep_front ? outbox_.begin() + 1 : outbox_.begin();
      const Item dropped = std::move(*victim);
      outbox_.erase(victim);
      if (dropped.kind == TextKind::FullState) --full_states_queued_;
      // A newer full state still queued, or the one being queued, repairs the client's copy;
      // otherwise it needs one.
      lost_state = (dropped.kind == TextKind::StatePatch || dropped.kind == TextKind::FullState) &&
                   full_states_queued_ == 0;
    }
    outbox_.push_back(Item{std::move(text), kind});
  }
  out_cv_.notify_one();
  // The wish is stored outside the lock; a later TakeFullStateWish clears it.
  if (lost_state) wants_full_state_.store(true);
  return lost_state;
}

void Client::CompleteOutbox() {
  {
    std::lock_guard lock(out_mu_);
    completed_ = true;
  }
  out_cv_.notify_all();
}

Client::Take Client::TakeText(std::shared_ptr<const std::string>& text,
                              std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(out_mu_);
  for (;;) {
    // Cancellation wins over queued texts; Completed is returned only after every queued text has
    // been taken.
    if (cancelled_) return Take::Cancelled;
    if (!outbox_.empty()) {
      Item item = std::move(outbox_.front());
      outbox_.pop_front();
      if (item.kind == TextKind::FullState) --full_states_queued_;
      text = std::move(item.text);
      return Take::Text;
    }
    if (completed_) return Take::Completed;
    // A wake with a text, completion or cancellation goes round the loop again, so Idle means only
    // that the deadline passed with nothing to do.
    if (out_cv_.wait_until(lock, deadline) == std::cv_status::timeout && outbox_.empty() &&
        !completed_ && !cancelled_) {
      return Take::Idle;
    }
  }
}

std::size_t Client::Queued() const {
  std::lock_guard lock(out_mu_);
  return outbox_.size();
}

platform::IoStatus Client::SendFrame(platform::WsOpcode opcode, std::string_view payload,
                                     platform::Cancels cancels, int64_t deadline_ns) {
  std::lock_guard lock(send_mu_);
  // Once usable_ is false, no frame follows: not after a cut-off frame, a sent close or Abort.
  if (!IsOpen()) return platform::IoStatus::Failed;
  // frame_ is a buffer reused across sends, guarded by send_mu_.
  frame_.clear();
  platform::AppendWsFrame(frame_, opcode, payload);
  std::size_t sent = 0;
  const auto status =
      platform::SendAll(socket_.Get(), frame_.data(), frame_.size(), cancels, deadline_ns, &sent);
  if (status != platform::IoStatus::Done) {
    // Half a frame on the wire: nothing more may follow it. A failure before any byte leaves a
    // dead socket too (its errors repeat), so both count as unusable.
    usable_.store(false);
  } else if (opcode == platform::WsOpcode::Close) {
    usable_.store(false);
  }
  return status;
}

bool Client::IsOpen() const { return usable_.load(); }

void Client::Abort() {
  // Cleared first, so a sender that takes the send lock afterwards fails at IsOpen.
  usable_.store(false);
  {
    std::lock_guard lock(fd_mu_);
    // shutdown rather than close, under fd_mu_ so it cannot run on a descriptor that CloseSocket
    // has already released; the receive thread's blocked read then returns.
    if (socket_) ::shutdown(socket_.Get(), SHUT_RDWR);
  }
  CancelAll();
}

void Client::CloseSocket() {
  std::lock_guard lock(fd_mu_);
  socket_.Reset();
}

void Client::CancelAll() {
  // Cancels the client's CancelSource, which SendLoop and FeedLoop pass to their waits and sends.
  Cancel.Cancel();
  Commands.Cancel();
  {
    std::lock_guard lock(out_mu_);
    cancelled_ = true;
  }
  out_cv_.notify_all();
}

}  // namespace brenic::engine::control
