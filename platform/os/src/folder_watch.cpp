/*
 * Watches folders through inotify and hands a handler batches of paths once each has been quiet
 * for the debounce time. A detached thread polls for events, turns them into paths for the
 * Debouncer and delivers those that fall due; errors go out in batches of their own. The thread
 * and the FolderWatch share ownership of one Shared. The destructor signals the thread without
 * joining it, so a handler call under way can outlast the FolderWatch.
 */
#include "quillmar/platform/folder_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

#include "quillmar/platform/clock.h"
#include "quillmar/platform/os_error.h"
#include "quillmar/platform/paths.h"
#include "quillmar/records/annotated_mutex.h"

namespace quillmar::os {

// Holds each path once; another event for it restarts its wait.
void Debouncer::note(const std::string& path, std::int64_t now_ms) {
  auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.path == path; });
  if (it == pending_.end()) {
    pending_.push_back({path, now_ms});
  } else {
    it->last_ms = now_ms;
  }
}

std::vector<std::string> Debouncer::take_due(std::int64_t now_ms) {
  std::vector<std::string> due;
  // With a timeout of 200, a path noted at 1000 and again at 1150 is due from 1350.
  auto quiet = [&](const Pending& p) { return now_ms - p.last_ms >= timeout_ms_; };
  for (const auto& p : pending_) {
    if (quiet(p)) due.push_back(p.path);
  }
  std::erase_if(pending_, quiet);
  return due;
}

struct FolderWatch::Shared {
  Shared(int inotify, int wake, std::int64_t debounce_ms, Handler h)
      : inotify_fd(inotify), wake_fd(wake), debouncer(debounce_ms), handler(std::move(h)) {}
  // Runs when the last owner lets go, so the thread cannot poll a descriptor that is already
  // closed.
  ~Shared() {
    ::close(inotify_fd);
    ::close(wake_fd);
  }
  int inotify_fd;
  int wake_fd;
  std::atomic<bool> stop{false};
  Debouncer debouncer;  // delivery thread only
  Handler handler;
  Mutex mu;
  std::map<int, std::string> folders GUARDED_BY(mu);  // watch descriptor -> folder
};

namespace {

// IN_ONLYDIR makes adding anything but a folder fail.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

void deliver(FolderWatch::Shared& s, const WatchBatch& batch) {
  if (s.stop.load()) return;
  try {
    s.handler(batch);
  } catch (...) {
    // a failing handler must not end the watch
  }
}

// Reads what inotify has; notes each path, collects errors.
void drain(FolderWatch::Shared& s, std::vector<std::string>& errors) {
  // Events are read in place through a cast, so the buffer needs their alignment.
  alignas(struct inotify_event) char buf[16384];
  for (;;) {
    ssize_t n = ::read(s.inotify_fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) errors.push_back(error_text(errno));
      return;
    }
    if (n == 0) return;
    std::int64_t now = clock().mono_millis();
    MutexLock l(s.mu);
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
      // Advances before the `continue`s below, which would otherwise loop on one event. `len`
      // includes the name's padding.
      off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      if ((ev->mask & IN_Q_OVERFLOW) != 0) {
        errors.push_back("inotify event queue overflowed");
        continue;
      }
      auto it = s.folders.find(ev->wd);
      if (it == s.folders.end()) continue;
      // An event without a name concerns the watched folder itself.
      s.debouncer.note(ev->len > 0 ? join(it->second, ev->name) : it->second, now);
    }
  }
}

void run(std::shared_ptr<FolderWatch::Shared> s, int tick_ms) {
  while (!s->stop.load()) {
    struct pollfd fds[2] = {{s->inotify_fd, POLLIN, 0}, {s->wake_fd, POLLIN, 0}};
    int r = ::poll(fds, 2, tick_ms);
    if (s->stop.load()) break;
    std::vector<std::string> errors;
    if (r < 0 && errno != EINTR) errors.push_back(error_text(errno));
    if (r > 0 && (fds[0].revents & POLLIN) != 0) drain(*s, errors);
    if (!errors.empty()) deliver(*s, WatchBatch{{}, std::move(errors)});
    // Checked after timeouts too, since a path falls due when no more events arrive.
    std::vector<std::string> due = s->debouncer.take_due(clock().mono_millis());
    if (!due.empty()) deliver(*s, WatchBatch{std::move(due), {}});
  }
}

}  // namespace

Result<std::unique_ptr<FolderWatch>> FolderWatch::create(std::chrono::milliseconds debounce, Handler handler,
                                                         std::chrono::milliseconds tick) {
  int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (in < 0) return Status::Error(error_text(errno));
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    // close may overwrite errno.
    int err = errno;
    ::close(in);
    return Status::Error(error_text(err));
  }
  auto shared = std::make_shared<Shared>(in, wake, debounce.count(), std::move(handler));
  // A tick of 0 would make poll spin, and a negative one would make it wait without a timeout.
  int tick_ms = static_cast<int>(std::max<std::int64_t>(1, tick.count()));
  try {
    std::thread(run, shared, tick_ms).detach();
  } catch (const std::system_error& e) {
    // Returning drops `shared`, which closes both descriptors.
    return Status::Error(e.what());
  }
  return std::unique_ptr<FolderWatch>(new FolderWatch(std::move(shared)));
}

Status FolderWatch::add_folder(const std::string& path) {
  // Held over both steps: drain needs the same lock to look up a folder, so an early event waits
  // until its descriptor is in the map.
  MutexLock l(shared_->mu);
  int wd = ::inotify_add_watch(shared_->inotify_fd, path.c_str(), kWatchMask);
  if (wd < 0) return Status::Error(error_text(errno));
  shared_->folders[wd] = path;
  return Status::Ok();
}

FolderWatch::~FolderWatch() {
  shared_->stop.store(true);
  std::uint64_t one = 1;
  // The thread also sees the flag at its next tick should this write fail.
  [[maybe_unused]] ssize_t n = ::write(shared_->wake_fd, &one, sizeof one);
}

}  // namespace quillmar::os
