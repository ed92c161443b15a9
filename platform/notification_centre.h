#pragma once

// System-wide notifications: a process posts a name, and every process of the same user on this
// machine that observes that name is told. A notification carries its name only; a receiver
// that cares about what changed reads it again (the rules file, for the rules-changed name).
//
// Guarantees of the process's centre (SocketNotificationCentre):
// - An observer is told of every post of its name made after addObserver returned, by this
//   process or any other of the user's processes, once per post: posts are never merged.
// - Handlers run on the centre's own delivery thread, one at a time, never on the posting
//   thread; posts from one process arrive in the order they were made. A handler must not
//   block for long, since later notifications wait for it.
// - A process that cannot use the runtime folder (platform/runtime_folder.h) logs one line and
//   goes on: its posts reach nobody, and its observers hear nothing.
//
// Threads: any thread may add and remove observers and post, also from within a handler.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace platform {

// Longer names are not posted.
inline constexpr std::size_t kMaxNotificationNameBytes = 1024;

class SystemNotificationCentre {
 public:
  using Handler = std::function<void(std::string_view name)>;
  // Names one registration; 0 is never used.
  using ObserverId = std::uint64_t;

  SystemNotificationCentre() = default;
  virtual ~SystemNotificationCentre() = default;
  SystemNotificationCentre(const SystemNotificationCentre&) = delete;
  SystemNotificationCentre& operator=(const SystemNotificationCentre&) = delete;

  // The process's centre: a SocketNotificationCentre in the runtime folder in use at its first
  // use, unless a centre has been installed with setDefaultCentre.
  [[nodiscard]] static SystemNotificationCentre& defaultCentre();
  // Tests and hosts: makes `centre` the default (borrowed: it must outlive its use as the
  // default); null restores the process's own.
  static void setDefaultCentre(SystemNotificationCentre* centre);

  // Calls `handler` for every later post of `name`, until removeObserver.
  [[nodiscard]] virtual ObserverId addObserver(std::string name, Handler handler) = 0;
  // Unknown or already removed ids are ignored. A delivery already under way may still call
  // the handler once.
  virtual void removeObserver(ObserverId id) = 0;

  // Tells every observer of `name`. An empty name or one longer than kMaxNotificationNameBytes
  // is not posted (one log line).
  virtual void post(std::string_view name) = 0;
};

}  // namespace platform
