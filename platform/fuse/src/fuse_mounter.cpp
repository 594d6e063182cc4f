#include "quillmar/fuse/fuse_mounter.h"

#define FUSE_USE_VERSION 312
#include <fuse3/fuse_lowlevel.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quillmar/platform/clock.h"
#include "quillmar/platform/file_handle.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/mount_points.h"
#include "quillmar/platform/os_error.h"
#include "quillmar/platform/private_dir.h"
#include "quillmar/platform/random.h"
#include "quillmar/records/annotated_mutex.h"

namespace quillmar::fuse {
namespace {

constexpr double kCacheSeconds = 1.0;
constexpr std::uint64_t kBlockSize = 4096;
// One chunk of a resource: the size asked of the kernel for each read and write request.
constexpr unsigned kRequestBytes = 1024 * 1024;
constexpr auto kFirstTick = std::chrono::microseconds(100);
constexpr auto kTickPeriod = std::chrono::milliseconds(1000);

struct Node {
  fuse_ino_t parent = FUSE_ROOT_ID;
  std::string name;  // as the kernel last looked it up
  std::string path;
};

// Inode numbers stay fixed for the life of the mount, one per exact spelling of a path:
// the drive ignores case in lookups, yet "\A" and "\a" must be two nodes, or the kernel
// would skip a rename that changes only case and a folder could hold two names on one
// inode. Nodes are never forgotten, so a number the kernel still holds always names the
// same node. The node key (case folded) finds every spelling when the kernel must forget.
class NodeTable final {
 public:
  NodeTable() { nodes_.emplace(FUSE_ROOT_ID, Node{FUSE_ROOT_ID, "", "\\"}); }

  std::optional<Node> find(fuse_ino_t ino) {
    MutexLock l(mu_);
    auto it = nodes_.find(ino);
    if (it == nodes_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<fuse_ino_t> inos_of(const std::string& key) {
    MutexLock l(mu_);
    auto it = by_key_.find(key);
    if (it == by_key_.end()) return {};
    return it->second;
  }
  fuse_ino_t remember(const std::string& key, fuse_ino_t parent, const std::string& name, const std::string& path) {
    MutexLock l(mu_);
    auto [it, added] = by_path_.try_emplace(path, next_);
    if (added) {
      ++next_;
      by_key_[key].push_back(it->second);
      nodes_[it->second] = Node{parent, name, path};
    }
    return it->second;
  }
  // After a rename the node at `from` (and every node below it) answers to `to`; a node
  // that stood at `to` is the kernel's to forget.
  template <class KeyOf>
  void rename(const std::string& from, const std::string& to, fuse_ino_t new_parent, const std::string& new_name,
              KeyOf key_of) {
    MutexLock l(mu_);
    auto moved = by_path_.find(from);
    if (moved == by_path_.end()) return;
    const fuse_ino_t ino = moved->second;
    std::vector<std::pair<std::string, fuse_ino_t>> changed{{to, ino}};
    for (const auto& [path, node] : by_path_) {
      if (path.size() > from.size() && path.starts_with(from) && path[from.size()] == '\\') {
        changed.emplace_back(to + path.substr(from.size()), node);
      }
    }
    for (const auto& [path, node] : changed) {
      Node& n = nodes_[node];
      by_path_.erase(n.path);
      std::erase(by_key_[key_of(n.path)], node);
      n.path = path;
      by_path_[path] = node;
      by_key_[key_of(path)].push_back(node);
    }
    nodes_[ino].parent = new_parent;
    nodes_[ino].name = new_name;
  }
  // A number for a node that has no path yet.
  fuse_ino_t pending() {
    MutexLock l(mu_);
    return next_++;
  }

 private:
  Mutex mu_;
  std::unordered_map<fuse_ino_t, Node> nodes_ GUARDED_BY(mu_);
  std::unordered_map<std::string, fuse_ino_t> by_path_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::vector<fuse_ino_t>> by_key_ GUARDED_BY(mu_);
  fuse_ino_t next_ GUARDED_BY(mu_) = FUSE_ROOT_ID + 1;
};

// A Linux name may hold a backslash, which the volume's paths use between names: inside
// a name it travels as the private-use character U+F05C, and a name that already holds
// that character has no form of its own and is refused.

bool name_is_carried(std::string_view name) { return name.find(kNameBackslash) == std::string_view::npos; }

std::string volume_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '\\') {
      out += kNameBackslash;
    } else {
      out += c;
    }
  }
  return out;
}

std::string linux_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t at = 0; at < name.size();) {
    if (name.compare(at, kNameBackslash.size(), kNameBackslash) == 0) {
      out += '\\';
      at += kNameBackslash.size();
    } else {
      out += name[at++];
    }
  }
  return out;
}

std::string child_path(const std::string& parent, const char* name) {
  const std::string own = volume_name(name);
  return parent == "\\" ? "\\" + own : parent + "\\" + own;
}

struct timespec to_timespec(std::int64_t ns) {
  struct timespec t {};
  t.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  t.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  if (t.tv_nsec < 0) {
    t.tv_nsec += 1'000'000'000;
    --t.tv_sec;
  }
  return t;
}

struct stat to_stat(fuse_ino_t ino, const NodeInfo& info) {
  struct stat st {};
  st.st_ino = ino;
  st.st_mode = info.directory ? (S_IFDIR | 0700) : (S_IFREG | 0600);
  st.st_nlink = info.directory ? 2 : 1;
  st.st_uid = os::effective_user_id();
  st.st_gid = os::effective_group_id();
  st.st_size = static_cast<off_t>(info.size);
  // Sizes are given out in whole 4096-byte units; st_blocks counts 512-byte blocks.
  // Programs such as cp size their writes by st_blksize, so it names a whole request.
  st.st_blksize = kRequestBytes;
  const std::uint64_t units = info.size / kBlockSize + (info.size % kBlockSize != 0 ? 1 : 0);
  st.st_blocks = static_cast<blkcnt_t>(units * (kBlockSize / 512));
  st.st_mtim = to_timespec(info.modified_ns);
  st.st_ctim = st.st_mtim;
  st.st_atim = st.st_mtim;
  return st;
}

class FuseMount;

// An open file as the kernel holds it. Writers are also listed by node, so that a stat by
// path shows what the newest writer made of the file.
struct FileHandle {
  std::shared_ptr<OpenFile> file;
  fuse_ino_t ino = 0;
  bool writer = false;
  std::string key;                    // the node key the file was opened under
  bool awaited = false;               // flushed with changes: name operations wait for its release
  bool releasing = false;             // its release has begun (the store may take a while)
  std::optional<ContentStamp> stamp;  // the stored file it reads; none for a writer
};

// What the kernel's cached pages of a node may hold. The pages may serve a new open only
// when they can have come from no file but the one that open reads: the same stamp, no
// writer and no handle on another file since the cache was last dropped.
struct NodeCache {
  std::optional<ContentStamp> stamp;
  bool mixed = false;
  std::vector<const FileHandle*> open;
};

// close(2) returns before the kernel's release reaches us, and the next request may
// overtake it. The flush that close(2) waits for keeps the changes; a changed file whose
// flush could not keep them, and that is not yet released, is therefore waited for by
// the name operations on its key (and listings of its folder): a release under way to
// its end (at most kStoreWaitBound), one not yet arrived for kReleaseWaitBound. A flush
// also comes for every other close of a copy of the descriptor (a forked child, close on
// exec) while the file stays open: such a handle is waited for once, or not at all once
// it is used again, until its next flush.
constexpr auto kReleaseWaitBound = std::chrono::milliseconds(500);
constexpr auto kStoreWaitBound = std::chrono::seconds(60);

std::string key_parent(const std::string& key) {
  const std::size_t cut = key.find_last_of('\\');
  return cut == std::string::npos || cut == 0 ? "\\" : key.substr(0, cut);
}

struct DirHandle {
  std::vector<std::pair<std::string, struct stat>> items;
};

class FuseMount final : public MountedVolume {
 public:
  explicit FuseMount(std::shared_ptr<Volume> volume) : volume_(std::move(volume)) {}
  ~FuseMount() override { unmount(); }

  std::optional<MountFailure> start(const std::string& dir);
  void unmount() override;

  // The operations, each answering exactly once; nothing throws out of them.
  static void op_init(void* self, struct fuse_conn_info* conn);
  static void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name);
  static void op_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi);
  static void op_opendir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi);
  static void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info* fi);
  static void op_releasedir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi);
  static void op_statfs(fuse_req_t req, fuse_ino_t ino);
  static void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, struct fuse_file_info* fi);
  static void op_flush(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi);
  static void op_fsync(fuse_req_t req, fuse_ino_t ino, int datasync, struct fuse_file_info* fi);
  static void op_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi);
  static void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info* fi);
  static void op_release(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi);
  static void op_write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off,
                       struct fuse_file_info* fi);
  static void op_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode);
  static void op_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, struct fuse_file_info* fi);
  static void op_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname,
                        unsigned int flags);
  static void op_unlink(fuse_req_t req, fuse_ino_t parent, const char* name);
  static void op_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name);
  static void remove(fuse_req_t req, fuse_ino_t parent, const char* name, bool directory);
  static void op_fallocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t offset, off_t length,
                           struct fuse_file_info* fi);

 private:
  static FuseMount& of(fuse_req_t req) { return *static_cast<FuseMount*>(fuse_req_userdata(req)); }
  static OpenFile& file_of(struct fuse_file_info* fi) { return *reinterpret_cast<FileHandle*>(fi->fh)->file; }
  // A handle used after a flush is still open: nobody waits for its release.
  void in_use(struct fuse_file_info* fi);
  // Opens the file at `path` (its pending release already awaited), emptied for O_TRUNC
  // when `writer`; an errno when it cannot be had.
  std::variant<std::unique_ptr<OpenFile>, int> open_at(const std::string& path, bool writer, int flags);
  // Answers a create whose name was stored meanwhile with a writer on the stored file.
  void open_stored(fuse_req_t req, fuse_ino_t parent, const char* name, const std::string& path,
                   struct fuse_file_info* fi);
  // Answers an open (or, with `created`, a create) with a handle for `file`.
  void reply_opened(fuse_req_t req, struct fuse_file_info* fi, fuse_ino_t ino, const std::string& path,
                    std::shared_ptr<OpenFile> file, bool writer, const struct fuse_entry_param* created = nullptr);
  // Waits (bounded) until no changed file flushed under one of `keys` (or, with
  // `children_of`, directly inside that folder) awaits its release.
  void await_releases(std::initializer_list<std::string> keys, bool children_of = false);
  void await_path(const std::string& path) { await_releases({volume_->node_key(path)}); }
  std::shared_ptr<OpenFile> newest_writer(fuse_ino_t ino);
  static void reply_node(fuse_req_t req, fuse_ino_t ino, const std::variant<NodeInfo, int>& r);
  // The path of `name` in the folder `parent`, or none after answering ENOENT.
  std::optional<std::string> child_of(fuse_req_t req, fuse_ino_t parent, const char* name);
  void reply_entry(fuse_req_t req, fuse_ino_t parent, const char* name, const std::string& path, const NodeInfo& info);
  // Whether the kernel keeps the node's cached pages for the handle being opened; the
  // handle is counted on its node from here to its release.
  bool admit(const FileHandle* handle);
  void retire(const FileHandle* handle);
  // The nodes' pages and attributes go, here and in the kernel, after a change through the drive.
  void forget(const std::vector<fuse_ino_t>& inos);
  std::vector<fuse_ino_t> inos_of_path(const std::string& path) { return nodes_.inos_of(volume_->node_key(path)); }
  void run_ticks();
  void send(const Invalidation& item);
  void teardown_session();

  std::shared_ptr<Volume> volume_;
  NodeTable nodes_;
  struct fuse_session* session_ = nullptr;
  std::string dir_;
  std::thread loop_thread_;
  std::thread tick_thread_;
  Mutex mu_;
  std::condition_variable cv_;
  bool init_arrived_ GUARDED_BY(mu_) = false;
  bool loop_ended_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool mounted_ = false;
  bool done_ = false;
  os::HelperMount helper_;  // the session owns its device once mounted
  // Releases wake the barrier's waits, which run on the process clock.
  os::TimedCondition released_;
  Mutex& writers_mu() RETURN_CAPABILITY(released_.mutex()) { return released_.mutex(); }
  std::unordered_map<fuse_ino_t, std::vector<std::shared_ptr<OpenFile>>> writers_ GUARDED_BY(released_.mutex());
  std::unordered_set<FileHandle*> awaited_ GUARDED_BY(released_.mutex());  // flushed, unreleased changed files
  // Every handle the kernel holds. A release still queued when the session ends never
  // arrives: those handles keep their changes and are freed at teardown.
  std::unordered_set<FileHandle*> live_ GUARDED_BY(released_.mutex());
  // Open directory listings, likewise freed at teardown when their release never came.
  std::unordered_set<DirHandle*> live_dirs_ GUARDED_BY(released_.mutex());
  Mutex cache_mu_;
  std::unordered_map<fuse_ino_t, NodeCache> cache_ GUARDED_BY(cache_mu_);
};

const struct fuse_lowlevel_ops kOps = [] {
  struct fuse_lowlevel_ops ops {};
  ops.init = FuseMount::op_init;
  ops.lookup = FuseMount::op_lookup;
  ops.getattr = FuseMount::op_getattr;
  ops.opendir = FuseMount::op_opendir;
  ops.readdir = FuseMount::op_readdir;
  ops.releasedir = FuseMount::op_releasedir;
  ops.statfs = FuseMount::op_statfs;
  ops.setattr = FuseMount::op_setattr;
  ops.flush = FuseMount::op_flush;
  ops.fsync = FuseMount::op_fsync;
  ops.open = FuseMount::op_open;
  ops.read = FuseMount::op_read;
  ops.release = FuseMount::op_release;
  ops.write = FuseMount::op_write;
  ops.fallocate = FuseMount::op_fallocate;
  ops.mkdir = FuseMount::op_mkdir;
  ops.rename = FuseMount::op_rename;
  ops.unlink = FuseMount::op_unlink;
  ops.rmdir = FuseMount::op_rmdir;
  ops.create = FuseMount::op_create;
  return ops;
}();

void FuseMount::op_init(void* self, struct fuse_conn_info* conn) {
  // Every write goes to the drive at once; the kernel keeps no dirty pages of ours.
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  // Requests of a whole chunk, so a chunk costs one round trip. libfuse lowers max_write
  // to its buffer and the kernel keeps its own read-ahead window where that is smaller.
  conn->max_write = kRequestBytes;
  conn->max_readahead = kRequestBytes;
  // O_TRUNC reaches open, which empties the file in the same step.
  if ((conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) != 0) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  auto* m = static_cast<FuseMount*>(self);
  MutexLock l(m->mu_);
  m->init_arrived_ = true;
  m->cv_.notify_all();
}

void FuseMount::op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  try {
    FuseMount& m = of(req);
    auto path = m.child_of(req, parent, name);
    if (!path) return;
    m.await_path(*path);
    auto info = m.volume_->stat(*path);
    if (!info) {
      fuse_reply_err(req, ENOENT);  // a miss is never cached
      return;
    }
    m.reply_entry(req, parent, name, *path, *info);
  } catch (...) {
    fuse_reply_err(req, EIO);
  }
}

std::optional<std::string> FuseMount::child_of(fuse_req_t req, fuse_ino_t parent, const char* name) {
  auto p = nodes_.find(parent);
  if (!p) {
    fuse_reply_err(req, ENOENT);
    return std::nullopt;
  }
  if (!name_is_carried(name)) {
    fuse_reply_err(req, EINVAL);
    return std::nullopt;
  }
  return child_path(p->path, name);
}

void FuseMount::reply_entry(fuse_req_t req, fuse_ino_t parent, const char* name, const std::string& path,
                            const NodeInfo& info) {
  struct fuse_entry_param e {};
  e.ino = nodes_.remember(volume_->node_key(path), parent, name, path);
  e.attr = to_stat(e.ino, info);
  e.attr_timeout = kCacheSeconds;
  e.entry_timeout = kCacheSeconds;
  fuse_reply_entry(req, &e);
}

void FuseMount::reply_node(fuse_req_t req, fuse_ino_t ino, const std::variant<NodeInfo, int>& r) {
  if (auto* err = std::get_if<int>(&r)) {
    fuse_reply_err(req, *err);
    return;
  }
  struct stat st = to_stat(ino, std::get<NodeInfo>(r));
  fuse_reply_attr(req, &st, kCacheSeconds);
}

void FuseMount::op_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  try {
    // Asked through an open file, the size is that handle's, which may have changed.
    if (fi != nullptr && fi->fh != 0) {
      reply_node(req, ino, file_of(fi).info());
      return;
    }
    FuseMount& m = of(req);
    if (auto writer = m.newest_writer(ino)) {
      reply_node(req, ino, writer->info());
      return;
    }
    auto node = m.nodes_.find(ino);
    auto info = node ? m.volume_->stat(node->path) : std::nullopt;
    if (!info) {
      fuse_reply_err(req, ENOENT);
      return;
    }
    reply_node(req, ino, *info);
  } catch (...) {
    fuse_reply_err(req, EIO);
  }
}

void FuseMount::op_opendir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  try {
    FuseMount& m = of(req);
    auto node = m.nodes_.find(ino);
    if (node) m.await_releases({m.volume_->node_key(node->path)}, true);
    auto items = node ? m.volume_->list(node->path) : std::nullopt;
    if (!items) {
      fuse_reply_err(req, node ? ENOTDIR : ENOENT);
      return;
    }
    auto handle = std::make_unique<DirHandle>();
    // Entries numbered 0 are passed over by readdir(3), so the dots carry real numbers.
    struct stat dot {};
    dot.st_mode = S_IFDIR;
    dot.st_ino = ino;
    handle->items.emplace_back(".", dot);
    dot.st_ino = node->parent;
    handle->items.emplace_back("..", dot);
    for (const auto& item : *items) {
      const std::string path = (node->path == "\\" ? "\\" : node->path + "\\") + item.name;
      const std::string name = linux_name(item.name);
      // Numbers are given out here too, so that a listing and a lookup agree.
      fuse_ino_t child = m.nodes_.remember(m.volume_->node_key(path), ino, name, path);
      handle->items.emplace_back(name, to_stat(child, item.info));
    }
    DirHandle* raw = handle.release();
    fi->fh = reinterpret_cast<std::uint64_t>(raw);
    {
      MutexLock l(m.writers_mu());
      m.live_dirs_.insert(raw);
    }
    if (fuse_reply_open(req, fi) != 0) {
      MutexLock l(m.writers_mu());
      m.live_dirs_.erase(raw);
      delete raw;
    }
  } catch (...) {
    fuse_reply_err(req, EIO);
  }
}

void FuseMount::op_readdir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, struct fuse_file_info* fi) {
  auto* handle = reinterpret_cast<DirHandle*>(fi->fh);
  std::vector<char> buf(size);
  std::size_t used = 0;
  for (std::size_t i = static_cast<std::size_t>(off); i < handle->items.size(); ++i) {
    const auto& [name, st] = handle->items[i];
    std::size_t need =
        fuse_add_direntry(req, buf.data() + used, size - used, name.c_str(), &st, static_cast<off_t>(i + 1));
    if (need > size - used) break;
    used += need;
  }
  fuse_reply_buf(req, buf.data(), used);
}

void FuseMount::op_releasedir(fuse_req_t req, fuse_ino_t, struct fuse_file_info* fi) {
  auto* handle = reinterpret_cast<DirHandle*>(fi->fh);
  {
    FuseMount& m = of(req);
    MutexLock l(m.writers_mu());
    m.live_dirs_.erase(handle);
  }
  delete handle;
  fuse_reply_err(req, 0);
}

void FuseMount::op_statfs(fuse_req_t req, fuse_ino_t) {
  try {
    const VolumeSpace space = of(req).volume_->space();
    struct statvfs sv {};
    sv.f_bsize = kBlockSize;
    sv.f_frsize = kBlockSize;
    sv.f_blocks = space.total / kBlockSize;
    sv.f_bfree = space.free / kBlockSize;
    sv.f_bavail = sv.f_bfree;
    sv.f_namemax = 255;
    fuse_reply_statfs(req, &sv);
  } catch (...) {
    fuse_reply_err(req, EIO);
  }
}

// Mode, owner and times cannot be kept on the drive: the request succeeds and changes
// nothing, so that copies and `touch` go on. A size is set through the open file, or
// through a handle opened for it when the call names only the path.
void FuseMount::op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, struct fuse_file_info* fi) {
  if ((to_set & FUSE_SET_ATTR_SIZE) == 0) {
    op_getattr(req, ino, fi);
    return;
  }
  try {
    if (attr->st_size < 0) {
      fuse_reply_err(req, EINVAL);
      return;
    }
    const auto size = static_cast<std::uint64_t>(attr->st_size);
    if (fi != nullptr && fi->fh != 0) {
      reply_node(req, ino, file_of(fi).set_size(size, false));
      return;
    }
    FuseMount& m = of(req);
    auto node = m.nodes_.find(ino);
    if (!node) {
      fuse_reply_err(req, ENOENT);
      return;
    }
    auto opened = m.volume_->open(node->path, true);
    if (auto* err = std::get_if<int>(&opened)) {
      fuse_reply_err(req, *err);
      return;
    }
    auto& file = std::get<std::unique_ptr<OpenFile>>(opened);
    reply_node(req, ino, file->set_size(size, false));
    file->release();
    auto inos = m.inos_of_path(node->path);
    inos.push_back(ino);
    m.forget(inos);
  } catch (...) {
    fuse_reply_err(req, EIO);
  }
}

// A program that asks for its writes to be on disk has them kept as a close keeps them.
void FuseMount::op_fsync(fuse_req_t req, fuse_ino_t, int, struct fuse_file_info* fi) {
  try {
    auto* handle = fi != nullptr ? reinterpret_cast<FileHandle*>(fi->fh) : nullptr;
    const bool kept = handle == nullptr || !handle->writer || !handle->file->has_changes() || handle->file->flush();
    fuse_reply_err(req, kept ? 0 : EIO);
  } catch (...) {
    fuse_reply_err(req, EIO);
  }
}

void FuseMount::op_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  try {
    FuseMount& m = of(req);
    auto node = m.nodes_.find(ino);
    if (!node) {
      fuse_reply_err(req, ENOENT);
      return;
    }
    m.await_path(node->path);
    const bool writer = (fi->flags & O_ACCMODE) != O_RDONLY;
    auto opened = m.open_at(node->path, writer, fi->flags);
    if (auto* err = std::get_if<int>(&opened)) {
      fuse_reply_err(req, *err);
      return;
    }
    m.reply_opened(req, fi, ino, node->path, std::move(std::get<std::unique_ptr<OpenFile>>(opened)), writer);
  } catch (...) {
    fuse_reply_err(req, EIO);
  }
}

void FuseMount::op_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, struct fuse_file_info* fi) {
  try {
    if (off < 0) {
      fuse_reply_err(req, EINVAL);
      return;
    }
    of(req).in_use(fi);
    // Each loop thread keeps its reply buffer: a new one for every request would be
    // zeroed and faulted in afresh each time.
    thread_local std::vector<char> buf;
    if (buf.size() < size) buf.resize(size);
    auto n = file_of(fi).read(buf.data(), size, static_cast<std::uint64_t>(off));
    if (auto* err = std::get_if<int>(&n)) {
      fuse_reply_err(req, *err);
      return;
    }
    fuse_reply_buf(req, buf.data(), std::get<std::size_t>(n));
  } catch (...) {
    fuse_reply_err(req, EIO);
  }
}

void FuseMount::op_write(fuse_req_t req, fuse_ino_t, const char* buf, size_t size, off_t off,
                         struct fuse_file_info* fi) {
  try {
    if (off < 0) {
      fuse_reply_err(req, EINVAL);
      return;
    }
    of(req).in_use(fi);
    // The handle's own end, not the kernel's idea of the size, is where O_APPEND writes go.
    auto n =
        file_of(fi).write(buf, size, static_cast<std::uint64_t>(off), (fi->flags & O_APPEND) != 0, fi->writepage != 0);
    if (auto* err = std::get_if<int>(&n)) {
      fuse_reply_err(req, *err);
      return;
    }
    fuse_reply_write(req, std::get<std::size_t>(n));
  } catch (...) {
    fuse_reply_err(req, EIO);
  }
}

// Plain allocation grows the file to the range's end; with FALLOC_FL_KEEP_SIZE only room
// is asked for. Hole punching and the other modes are not offered.
void FuseMount::op_fallocate(fuse_req_t req, fuse_ino_t, int mode, off_t offset, off_t length,
                             struct fuse_file_info* fi) {
  try {
    if (offset < 0 || length <= 0 || offset > std::numeric_limits<off_t>::max() - length) {
      fuse_reply_err(req, EINVAL);
      return;
    }
    if (mode != 0 && mode != FALLOC_FL_KEEP_SIZE) {
      fuse_reply_err(req, EOPNOTSUPP);
      return;
    }
    OpenFile& file = file_of(fi);
    const auto end = static_cast<std::uint64_t>(offset + length);
    auto now = file.info();
    std::variant<NodeInfo, int> r = now;
    if (std::holds_alternative<NodeInfo>(now)) {
      const bool grow = mode == 0 && end > std::get<NodeInfo>(now).size;
      r = file.set_size(end, !grow);
    }
    fuse_reply_err(req, std::holds_alternative<int>(r) ? std::get<int>(r) : 0);
  } catch (...) {
    fuse_reply_err(req, EIO);
  }
}

void FuseMount::op_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
  try {
    FuseMount& m = of(req);
    auto path = m.child_of(req, parent, name);
    if (!path) return;
    auto made = m.volume_->make_folder(*path);
    if (auto* err = std::get_if<int>(&made)) {
      fuse_reply_err(req, *err);
      return;
    }
    m.reply_entry(req, parent, name, *path, std::get<NodeInfo>(made));
  } catch (...) {
    fuse_reply_err(req, EIO);
  }
}

// A plain rename replaces an existing target, RENAME_NOREPLACE does not; an exchange of two
// names has no counterpart on the drive.
void FuseMount::op_rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent,
                          const char* newname, unsigned int flags) {
  try {
    if ((flags & ~static_cast<unsigned int>(RENAME_NOREPLACE)) != 0) {
      fuse_reply_err(req, EINVAL);
      return;
    }
    FuseMount& m = of(req);
    auto from = m.child_of(req, parent, name);
    if (!from) return;
    auto to = m.child_of(req, newparent, newname);
    if (!to) return;
    m.await_releases({m.volume_->node_key(*from), m.volume_->node_key(*to)});
    if (int err = m.volume_->rename(*from, *to, (flags & RENAME_NOREPLACE) == 0); err != 0) {
      fuse_reply_err(req, err);
      return;
    }
    auto moved = m.inos_of_path(*from);
    const auto replaced = m.inos_of_path(*to);
    moved.insert(moved.end(), replaced.begin(), replaced.end());
    m.nodes_.rename(*from, *to, newparent, newname, [&m](const std::string& p) { return m.volume_->node_key(p); });
    m.forget(moved);
    fuse_reply_err(req, 0);
  } catch (...) {
    fuse_reply_err(req, EIO);
  }
}

void FuseMount::remove(fuse_req_t req, fuse_ino_t parent, const char* name, bool directory) {
  try {
    FuseMount& m = of(req);
    auto path = m.child_of(req, parent, name);
    if (!path) return;
    m.await_path(*path);
    const int err = m.volume_->remove(*path, directory);
    if (err == 0 && !directory) m.forget(m.inos_of_path(*path));
    fuse_reply_err(req, err);
  } catch (...) {
    fuse_reply_err(req, EIO);
  }
}

void FuseMount::op_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) { remove(req, parent, name, false); }
void FuseMount::op_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) { remove(req, parent, name, true); }

// A new file is not in the namespace until it is stored: its node number is its own, kept
// out of the path table, and the kernel keeps no name for it, so that lookups by name miss
// while the handle itself (fstat, writes) works.
void FuseMount::op_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t, struct fuse_file_info* fi) {
  try {
    FuseMount& m = of(req);
    auto path = m.child_of(req, parent, name);
    if (!path) return;
    auto made = m.volume_->create(*path);
    if (auto* err = std::get_if<int>(&made)) {
      // The kernel found no such name, but another handle's release stored it before this
      // create arrived: without O_EXCL that is an open of what is there now.
      if (*err == EEXIST && (fi->flags & O_EXCL) == 0) {
        m.open_stored(req, parent, name, *path, fi);
        return;
      }
      fuse_reply_err(req, *err);
      return;
    }
    std::shared_ptr<OpenFile> file = std::move(std::get<std::unique_ptr<OpenFile>>(made));
    auto info = file->info();
    if (auto* err = std::get_if<int>(&info)) {
      fuse_reply_err(req, *err);
      return;
    }
    struct fuse_entry_param e {};
    e.ino = m.nodes_.pending();
    e.attr = to_stat(e.ino, std::get<NodeInfo>(info));
    m.reply_opened(req, fi, e.ino, *path, std::move(file), true, &e);
  } catch (...) {
    fuse_reply_err(req, EIO);
  }
}

std::variant<std::unique_ptr<OpenFile>, int> FuseMount::open_at(const std::string& path, bool writer, int flags) {
  auto opened = volume_->open(path, writer);
  if (std::holds_alternative<int>(opened)) return opened;
  if (writer && (flags & O_TRUNC) != 0) {
    if (int err = std::get<std::unique_ptr<OpenFile>>(opened)->overwrite(); err != 0) return err;
  }
  return opened;
}

void FuseMount::open_stored(fuse_req_t req, fuse_ino_t parent, const char* name, const std::string& path,
                            struct fuse_file_info* fi) {
  await_path(path);
  auto info = volume_->stat(path);
  if (!info || info->directory) {
    fuse_reply_err(req, info ? EISDIR : EEXIST);
    return;
  }
  auto opened = open_at(path, true, fi->flags);
  if (auto* err = std::get_if<int>(&opened)) {
    fuse_reply_err(req, *err);
    return;
  }
  std::shared_ptr<OpenFile> file = std::move(std::get<std::unique_ptr<OpenFile>>(opened));
  auto now = file->info();
  if (auto* err = std::get_if<int>(&now)) {
    fuse_reply_err(req, *err);
    return;
  }
  struct fuse_entry_param e {};
  e.ino = nodes_.remember(volume_->node_key(path), parent, name, path);
  e.attr = to_stat(e.ino, std::get<NodeInfo>(now));
  // The kernel may hold pages of this node from an earlier open.
  (void)fuse_lowlevel_notify_inval_inode(session_, e.ino, -1, 0);
  reply_opened(req, fi, e.ino, path, std::move(file), true, &e);
}

void FuseMount::reply_opened(fuse_req_t req, struct fuse_file_info* fi, fuse_ino_t ino, const std::string& path,
                             std::shared_ptr<OpenFile> file, bool writer, const struct fuse_entry_param* created) {
  auto handle = std::make_unique<FileHandle>(FileHandle{std::move(file), ino, writer, volume_->node_key(path), false});
  if (!writer) handle->stamp = handle->file->content_stamp();
  fi->keep_cache = admit(handle.get()) ? 1 : 0;
  // Pages dropped for a changed file: its size is asked again too, or a read would stop at the old one.
  if (fi->keep_cache == 0 && created == nullptr) (void)fuse_lowlevel_notify_inval_inode(session_, ino, -1, 0);
  fi->fh = reinterpret_cast<std::uint64_t>(handle.get());
  {
    MutexLock l(writers_mu());
    if (writer) writers_[ino].push_back(handle->file);
    live_.insert(handle.get());
  }
  if ((created != nullptr ? fuse_reply_create(req, created, fi) : fuse_reply_open(req, fi)) == 0) {
    (void)handle.release();
  } else {
    retire(handle.get());
    MutexLock l(writers_mu());
    live_.erase(handle.get());
    if (writer) std::erase(writers_[ino], handle->file);
  }
}

bool FuseMount::admit(const FileHandle* handle) {
  MutexLock l(cache_mu_);
  NodeCache& c = cache_[handle->ino];
  const bool keep = handle->stamp && !c.mixed && c.stamp == handle->stamp;
  c.open.push_back(handle);
  c.stamp = handle->stamp;
  c.mixed =
      std::any_of(c.open.begin(), c.open.end(), [&](const FileHandle* h) { return h->writer || h->stamp != c.stamp; });
  return keep;
}

void FuseMount::retire(const FileHandle* handle) {
  {
    MutexLock l(cache_mu_);
    auto it = cache_.find(handle->ino);
    if (it != cache_.end()) std::erase(it->second.open, handle);
  }
  // A writer's pages are what it wrote, kept or not.
  if (handle->writer) {
    auto inos = nodes_.inos_of(handle->key);
    inos.push_back(handle->ino);
    forget(inos);
  }
}

void FuseMount::forget(const std::vector<fuse_ino_t>& inos) {
  {
    MutexLock l(cache_mu_);
    for (fuse_ino_t ino : inos) {
      auto it = cache_.find(ino);
      if (it == cache_.end()) continue;
      it->second.stamp.reset();
      if (it->second.open.empty()) cache_.erase(it);
    }
  }
  // No writeback cache: the kernel has no dirty pages to write first, so this never waits on us.
  for (fuse_ino_t ino : inos) (void)fuse_lowlevel_notify_inval_inode(session_, ino, 0, 0);
}

std::shared_ptr<OpenFile> FuseMount::newest_writer(fuse_ino_t ino) {
  MutexLock l(writers_mu());
  auto it = writers_.find(ino);
  if (it == writers_.end() || it->second.empty()) return nullptr;
  return it->second.back();
}

void FuseMount::await_releases(std::initializer_list<std::string> keys, bool children_of) {
  auto relevant = [&](const FileHandle* h) {
    for (const auto& k : keys) {
      if (children_of ? key_parent(h->key) == k : h->key == k) return true;
    }
    return false;
  };
  const std::int64_t start = os::clock().mono_nanos();
  MutexLock l(writers_mu());
  // Whether a relevant handle still waits for its release, and whether one is being stored.
  auto scan = [&]() REQUIRES(writers_mu()) {
    std::pair<bool, bool> state{false, false};
    for (const FileHandle* h : awaited_) {
      if (!relevant(h)) continue;
      state.first = true;
      state.second = state.second || h->releasing;
    }
    return state;
  };
  for (;;) {
    const auto state = scan();
    const auto [pending, under_way] = state;
    if (!pending) return;
    const auto waited = std::chrono::nanoseconds(os::clock().mono_nanos() - start);
    if (waited >= kStoreWaitBound || (!under_way && waited >= kReleaseWaitBound)) {
      // Left open after all: not waited for again until its next flush.
      std::erase_if(awaited_, [&](FileHandle* h) {
        if (!relevant(h) || h->releasing) return false;
        h->awaited = false;
        return true;
      });
      return;
    }
    const auto bound =
        std::chrono::duration_cast<std::chrono::nanoseconds>(under_way ? kStoreWaitBound : kReleaseWaitBound);
    released_.wait_until(l, start + bound.count(), [&]() REQUIRES(writers_mu()) { return scan() != state; });
  }
}

void FuseMount::in_use(struct fuse_file_info* fi) {
  auto* handle = reinterpret_cast<FileHandle*>(fi->fh);
  MutexLock l(writers_mu());
  if (!handle->awaited) return;
  handle->awaited = false;
  awaited_.erase(handle);
}

void FuseMount::op_flush(fuse_req_t req, fuse_ino_t, struct fuse_file_info* fi) {
  try {
    auto* handle = reinterpret_cast<FileHandle*>(fi->fh);
    // The changes are kept before close(2) returns, not only at the release that follows
    // it: a program killed at once would otherwise take them along.
    if (handle != nullptr && handle->writer && handle->file->has_changes() && !handle->file->flush()) {
      FuseMount& m = of(req);
      // A file renamed while open is waited for under its name now.
      auto node = m.nodes_.find(handle->ino);
      MutexLock l(m.writers_mu());
      if (node) handle->key = m.volume_->node_key(node->path);
      m.awaited_.insert(handle);
      handle->awaited = true;
    }
  } catch (...) {
    // The release still keeps the changes; only the wait for it is lost.
  }
  fuse_reply_err(req, 0);
}

// What is not kept yet is kept here, once per open file description: changes made after
// the last flush (a write through a copy of the descriptor, say) or those a flush could
// not keep. Flush comes for every close of a duplicated descriptor, release only for the last.
void FuseMount::op_release(fuse_req_t req, fuse_ino_t, struct fuse_file_info* fi) {
  std::unique_ptr<FileHandle> handle(reinterpret_cast<FileHandle*>(fi->fh));
  FuseMount& m = of(req);
  {
    MutexLock l(m.writers_mu());
    handle->releasing = true;
  }
  m.released_.notify_all();
  try {
    if (handle->writer) handle->file->release();
  } catch (...) {
  }
  try {
    m.retire(handle.get());
  } catch (...) {
  }
  {
    MutexLock l(m.writers_mu());
    if (handle->writer) {
      auto it = m.writers_.find(handle->ino);
      std::erase(it->second, handle->file);
      if (it->second.empty()) m.writers_.erase(it);
    }
    m.awaited_.erase(handle.get());
    m.live_.erase(handle.get());
  }
  m.released_.notify_all();
  handle.reset();
  fuse_reply_err(req, 0);
}

std::optional<MountFailure> FuseMount::start(const std::string& dir) {
  if (auto dev = os::File::open("/dev/fuse", os::File::Access::kReadWrite); !dev.ok()) {
    return MountFailure{MountFailure::Kind::kDeviceUnavailable, os::error_text(dev.error())};
  }
  // The mount goes through fusermount3 with auto_unmount, as libfuse would make it, but
  // made here: the helper stays beside the process and detaches the folder once our end
  // of the device has closed, so a run that ends without its own unmount (killed, crashed,
  // exited from a toolkit's error handler) leaves no dead mount. Made here, our end of the
  // helper's socket is never inheritable, not even while the mount is being made, so no
  // program started meanwhile can keep it open after us. The session gets the device as
  // "/dev/fd/N", which libfuse takes as mounted by its caller.
  auto helper = os::mount_with_helper(dir, "rw,nosuid,nodev,auto_unmount,fsname=Quillmar,subtype=quillmar");
  if (!helper.ok()) return MountFailure{MountFailure::Kind::kMountFailed, helper.status().message()};
  helper_ = std::move(*helper);
  std::string prog = "quillmar";
  char* argv[] = {prog.data()};
  struct fuse_args args = FUSE_ARGS_INIT(1, argv);
  session_ = fuse_session_new(&args, &kOps, sizeof(kOps), this);
  fuse_opt_free_args(&args);
  const std::string device = "/dev/fd/" + std::to_string(helper_.device);
  if (session_ == nullptr || fuse_session_mount(session_, device.c_str()) != 0) {
    if (session_ != nullptr) fuse_session_destroy(session_);
    session_ = nullptr;
    os::abandon_helper_mount(dir, helper_);
    return MountFailure{MountFailure::Kind::kSessionFailed, "fuse_session_new failed"};
  }
  mounted_ = true;
  dir_ = dir;
  loop_thread_ = std::thread([this] {
    struct fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_session_loop_mt(session_, config);
    fuse_loop_cfg_destroy(config);
    MutexLock l(mu_);
    loop_ended_ = true;
    cv_.notify_all();
  });
  {
    MutexLock l(mu_);
    cv_.wait(l.native(), [this]() REQUIRES(mu_) { return init_arrived_ || loop_ended_; });
    if (!init_arrived_) {
      l.unlock();
      teardown_session();
      return MountFailure{MountFailure::Kind::kMountFailed, os::strerror_text(ENOTCONN)};
    }
  }
  tick_thread_ = std::thread([this] { run_ticks(); });
  return std::nullopt;
}

void FuseMount::run_ticks() {
  auto next = std::chrono::steady_clock::now() + kFirstTick;
  MutexLock l(mu_);
  while (!stopping_) {
    if (cv_.wait_until(l.native(), next, [this]() REQUIRES(mu_) { return stopping_; })) break;
    next += kTickPeriod;
    l.unlock();
    try {
      for (const auto& item : volume_->take_invalidations()) send(item);
    } catch (...) {
      // A failed tick loses its batch; the next one goes on.
    }
    l.lock();
  }
}

void FuseMount::send(const Invalidation& item) {
  const auto inos = nodes_.inos_of(volume_->node_key(item.path));
  if (item.kind == Invalidation::Kind::kInode) {
    // A node the kernel never saw holds nothing to forget.
    forget(inos);
    return;
  }
  bool known = false;
  for (fuse_ino_t ino : inos) {
    if (auto node = nodes_.find(ino)) {
      known = true;
      (void)fuse_lowlevel_notify_inval_entry(session_, node->parent, node->name.c_str(), node->name.size());
    }
  }
  if (known) return;
  // A new name: its folder's cached attributes and listing go.
  auto cut = item.path.find_last_of('\\');
  if (cut == std::string::npos) return;
  const std::string parent = cut == 0 ? "\\" : item.path.substr(0, cut);
  const auto parents =
      parent == "\\" ? std::vector<fuse_ino_t>{FUSE_ROOT_ID} : nodes_.inos_of(volume_->node_key(parent));
  for (fuse_ino_t ino : parents) (void)fuse_lowlevel_notify_inval_inode(session_, ino, 0, 0);
}

void FuseMount::teardown_session() {
  fuse_session_exit(session_);
  // While a program still holds a file open an unmount only detaches the folder and the
  // connection lives on, so the loop would wait for requests that never come. Any
  // request wakes it to see that it is to end: the look-up of a name nobody uses makes
  // one. The loop may end before that look-up arrives, which then waits until the session's
  // end closes our end of the device: so it runs on a thread of its own.
  std::thread wake;
  if (mounted_) {
    wake = std::thread([name = dir_ + "/.quillmar-stop-" + os::random_hex(8)] { (void)os::exists(name); });
  }
  if (loop_thread_.joinable()) loop_thread_.join();
  // Detached lazily, the folder goes at once though files are still open in it; the
  // session's end closes our end of the device, which answers a look-up still waiting.
  if (mounted_) (void)os::detach_mount(dir_);
  mounted_ = false;
  fuse_session_destroy(session_);
  session_ = nullptr;
  if (wake.joinable()) wake.join();
  // Let go only now: a helper that finds the folder still mounted looks into it, which
  // would wait for a session that no longer reads.
  os::end_helper_mount(helper_);
  // No request runs now. Handles whose release never came still keep their changes.
  std::unordered_set<FileHandle*> left;
  std::unordered_set<DirHandle*> left_dirs;
  {
    MutexLock l(writers_mu());
    left.swap(live_);
    left_dirs.swap(live_dirs_);
    awaited_.clear();
    writers_.clear();
  }
  for (DirHandle* raw : left_dirs) delete raw;
  for (FileHandle* raw : left) {
    std::unique_ptr<FileHandle> handle(raw);
    try {
      if (handle->writer) handle->file->release();
    } catch (...) {
    }
  }
  released_.notify_all();
}

void FuseMount::unmount() {
  if (done_) return;
  done_ = true;
  {
    MutexLock l(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  if (tick_thread_.joinable()) tick_thread_.join();
  if (session_ != nullptr) teardown_session();
  volume_.reset();
}

class FuseMounter final : public Mounter {
 public:
  std::variant<std::unique_ptr<MountedVolume>, MountFailure> mount(const std::string& dir,
                                                                   std::shared_ptr<Volume> volume) override {
    auto m = std::make_unique<FuseMount>(std::move(volume));
    if (auto failure = m->start(dir)) return *failure;
    return std::unique_ptr<MountedVolume>(std::move(m));
  }
};

}  // namespace

std::unique_ptr<Mounter> make_fuse_mounter() { return std::make_unique<FuseMounter>(); }

}  // namespace quillmar::fuse
