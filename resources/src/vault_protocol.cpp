/*
 * Answers requests for resource files kept in notebooks. The query gives a path directly or a
 * resource name to search for; then the key must be cached, the file must exist and its canonical
 * path must lie within the notebook's registered root. A request that passes becomes a job for a
 * detached worker thread, which sends the answer. Refusals are sent at once, while internal faults
 * are thrown and become a 500 at the entry point. Responders handed to workers are counted, so
 * that a caller can wait until none is outstanding.
 */
#include "quillmar/resources/vault_protocol.h"

#include <fmt/core.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <system_error>
#include <thread>

#include "file_probe.h"
#include "quillmar/folders/folder_state.h"
#include "quillmar/folders/root_registry.h"
#include "quillmar/keys/key_state.h"
#include "quillmar/platform/faults.h"
#include "quillmar/platform/files.h"
#include "quillmar/platform/mutex.h"
#include "quillmar/platform/paths.h"
#include "quillmar/platform/percent.h"
#include "quillmar/records/annotated_mutex.h"
#include "quillmar/records/text.h"
#include "quillmar/records/utf8.h"
#include "quillmar/resources/notebook_key.h"
#include "quillmar/resources/resource_lookup.h"

namespace quillmar::resources {

namespace {

constexpr std::size_t kMaxCountedNotes = 16;

// The workers' answers still to come, counted until each worker has let go of its responder
// (and with it the host's side of the request). Never destroyed: a worker may end while
// the process does.
struct Outstanding {
  Mutex mu;
  std::condition_variable none;
  int count GUARDED_BY(mu) = 0;
};

Outstanding& outstanding() {
  static auto* o = new Outstanding;
  return *o;
}

// A worker's responder, counted from the hand-over until its last copy goes.
struct CountedResponder {
  shell::SchemeResponder inner;
  // Counted on the requesting thread, before the worker starts, so a wait begun after the
  // hand-over cannot miss it.
  explicit CountedResponder(shell::SchemeResponder r) : inner(std::move(r)) {
    MutexLock l(outstanding().mu);
    ++outstanding().count;
  }
  CountedResponder(const CountedResponder&) = delete;
  CountedResponder& operator=(const CountedResponder&) = delete;
  ~CountedResponder() {
    // Released before the count drops and outside the lock: a waiter that sees zero knows the
    // host's side is gone, and the release cannot block on this mutex.
    inner = nullptr;
    MutexLock l(outstanding().mu);
    if (--outstanding().count == 0) outstanding().none.notify_all();
  }
};

// Holds two kinds of key: "<notebook>:<resource>" from the search by name, and the bare requested
// path from the search for moved files.
Poisonable<std::map<std::string, std::string>>& fallback_cache() {
  static Poisonable<std::map<std::string, std::string>> cache{"RES_SHARD_FALLBACK_CACHE"};
  return cache;
}

Poisonable<std::map<std::string, std::uint32_t>>& request_counter() {
  static Poisonable<std::map<std::string, std::uint32_t>> counter{"NOTE_DECRYPT_REQUEST_COUNTER"};
  return counter;
}

// A fault inside the handler (a poisoned lock, a thread that cannot start): the request is
// still answered, and the reason stays in the log.
struct InternalFault {
  std::string what;
};

template <class T>
auto locked(Poisonable<T>& p) {
  auto g = p.lock();
  if (!g.ok()) throw InternalFault{g.status().message()};
  // The guard itself is returned, so the lock lasts as long as the caller keeps it.
  return std::move(*g);
}

std::optional<std::string> cached_path(const std::string& key) {
  auto map = locked(fallback_cache());
  auto it = map->find(key);
  if (it == map->end()) return std::nullopt;
  return it->second;
}

void remember_path(const std::string& key, const std::string& path) { (*locked(fallback_cache()))[key] = path; }

// None means that the notebook is not registered; a failed lookup is a fault and throws instead.
std::optional<std::string> root_of(folders::NotebookRootIndex& index, const std::string& notebook_id) {
  auto root = folders::registered_root(index, notebook_id);
  if (!root.ok()) throw InternalFault{"mutex poisoned: NotebookRootIndex"};
  return *root;
}

using detail::exists;
using detail::is_folder;
using detail::listing;

std::optional<std::string> canonical_under(const std::string& root, const std::string& path) {
  auto canon = os::canonicalize(path);
  // Compared only after links and ".." are resolved, since the text of a path can lie under the
  // root while its target does not.
  if (!canon.ok() || !os::is_within(root, *canon)) return std::nullopt;
  return *canon;
}

// "shard_<digits>/<folder name without dots or slashes>".
bool well_formed_note_folder(std::string_view n) {
  auto slash = n.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view shard = n.substr(0, slash), note = n.substr(slash + 1);
  if (shard.substr(0, 6) != "shard_" || shard.size() == 6) return false;
  if (!std::all_of(shard.begin() + 6, shard.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  // "shard_7/My note" passes; "shard_/x", "shard_7/a.b" and "shard_7/a/b" do not.
  return !note.empty() && note.find_first_of("./\\") == std::string_view::npos;
}

struct Query {
  // An absent parameter is none, while one given without a value, as in "n=", is an empty string.
  std::optional<std::string> p, res, k, n;
};

Query parse_query(std::string_view uri) {
  Query q;
  auto mark = uri.find('?');
  if (mark == std::string_view::npos) return q;
  std::string_view rest = uri.substr(mark + 1);
  while (true) {
    auto amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    // A repeated parameter overwrites the earlier one: "?k=a&k=b" leaves "b".
    for (auto [prefix, slot] : {std::pair{"p=", &q.p}, {"res=", &q.res}, {"k=", &q.k}, {"n=", &q.n}}) {
      std::string_view pre(prefix);
      if (piece.substr(0, pre.size()) == pre) {
        *slot = decode_query_value(piece.substr(pre.size()));
        break;
      }
    }
    // Must come before the next line: npos + 1 wraps to 0, so nothing would be removed and the
    // loop would not end.
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return q;
}

// Needs both `k` and `res` to be set. Tries the remembered path, then the note folder named by
// `n`, and last a scan of every note folder two levels below the root.
std::optional<std::string> find_in_notebook(folders::NotebookRootIndex& roots, const Query& q) {
  const std::string& k = *q.k;
  const std::string& res = *q.res;
  const std::string key = k + ":" + res;
  // A remembered path whose file has gone is passed over, and replaced below if the search finds
  // another.
  if (auto hit = cached_path(key); hit && exists(*hit)) return hit;
  auto root = root_of(roots, k);
  if (!root) return std::nullopt;
  std::optional<std::string> found;
  if (q.n && well_formed_note_folder(*q.n)) {
    if (auto data = canonical_under(*root, os::join(os::join(*root, *q.n), "._data"))) {
      found = find_resource_file(*data, res);
    }
  }
  // The name is joined to folder paths, so one with a separator or ".." is not searched for.
  if (!found && !res.empty() && res.find_first_of("/\\") == std::string::npos && res.find("..") == std::string::npos) {
    for (const auto& top : listing(*root)) {
      std::string top_dir = os::join(*root, top);
      if (!is_folder(top_dir)) continue;
      for (const auto& note : listing(top_dir)) {
        std::string data = os::join(os::join(top_dir, note), "._data");
        if (!is_folder(data)) continue;
        if ((found = find_resource_file(data, res))) break;
      }
      if (found) break;
    }
  }
  // Only finds are remembered; a miss is searched for afresh next time.
  if (found) remember_path(key, *found);
  return found;
}

// The fallbacks for a requested path that does not exist.
std::optional<std::string> find_moved(const std::string& path) {
  std::string name = os::file_name(path);
  const bool has_name = !name.empty() && name != "." && name != ".." && path != "/";
  std::string parent = has_name ? os::parent_of(path) : std::string();
  std::string grandparent = parent.empty() || parent == "/" ? std::string() : os::parent_of(parent);
  if (has_name && !grandparent.empty()) {
    // One folder up: "/r/s/a.jpg" is tried as "/r/a.jpg".
    std::string up = os::join(grandparent, name);
    if (exists(up)) return up;
  }
  if (auto hit = cached_path(path)) return hit;
  if (!has_name) return std::nullopt;
  auto sibling = find_in_sibling_shard_dirs(path, name);
  if (sibling) remember_path(path, *sibling);
  return sibling;
}

shell::SchemeAnswer internal_error() {
  shell::SchemeAnswer a;
  a.status = 500;
  a.headers.emplace_back("Access-Control-Allow-Origin", "*");
  std::string_view body = "Internal Server Error";
  a.body.assign(body.begin(), body.end());
  return a;
}

std::optional<std::uint64_t> decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  return records::parse_unsigned_decimal(s);
}

void log_not_found(std::string_view what, const std::string& value, const std::string& k, std::string_view tail = {}) {
  fmt::print(stderr, "[RESOURCE-404] {}={} | notebook_id={}{}\n", what, value, k, tail);
}

void handle(shell::StateRegistry& states, const shell::SchemeRequest& request, shell::SchemeResponder& responder) {
  auto answer = [&](int status) { responder(vault_refusal_answer(status)); };
  Query q = parse_query(request.uri);
  if (!q.k) return answer(400);
  const std::string& k = *q.k;
  auto& roots = states.get<folders::NotebookRootIndex>();

  std::string path;
  if (q.p) {
    path = *q.p;
  } else if (q.res) {
    auto found = find_in_notebook(roots, q);
    if (!found) {
      log_not_found("res", *q.res, k);
      return answer(404);
    }
    path = std::move(*found);
  } else {
    return answer(400);
  }

  // The key comes before the file: a locked notebook tells nothing about its files.
  auto key = resolve_notebook_key_bytes({states.get<keys::NotebookKeyIndex>(), states.get<keys::MasterKeyBytesCache>()},
                                        k, KeyBytesSource::kCacheOnly);
  if (!key.ok()) {
    // No cached key is a refusal; other failures are faults and end as a 500.
    if (key.status().code() == StatusCode::kNotFound) return answer(403);
    throw InternalFault{key.status().message()};
  }

  if (!exists(path)) {
    auto moved = find_moved(path);
    if (!moved) {
      log_not_found("path", path, k);
      return answer(404);
    }
    path = std::move(*moved);
  }

  auto root = root_of(roots, k);
  if (!root) {
    fmt::print(stderr, "[RESOURCE-FORBIDDEN] path={} notebook_id={} reason=root-not-registered\n", path, k);
    return answer(403);
  }
  // Applies to paths from the query, the search and the moved-file fallback alike, so none of them
  // is served without the root test below.
  auto canon = os::canonicalize(path);
  if (!canon.ok()) {
    log_not_found("path", path, k, " | reason=canonicalize-failed");
    return answer(404);
  }
  if (!os::is_within(*root, *canon)) {
    fmt::print(stderr, "[RESOURCE-FORBIDDEN] path={} notebook_id={}\n", *canon, k);
    return answer(403);
  }

  std::optional<RangeSpec> range;
  if (const std::string* value = shell::find_header(request.headers, "range")) {
    const bool printable = std::all_of(value->begin(), value->end(), [](char c) {
      auto u = static_cast<unsigned char>(c);
      return u == '\t' || (u >= 0x20 && u <= 0x7E);
    });
    // A header that is unprintable or does not parse leaves `range` empty, and the request is
    // treated as one for the whole file.
    if (printable) range = parse_range_header(*value);
  }

  auto job = std::make_unique<VaultResponseJob>();
  job->range = range;
  job->resource_path = std::move(*canon);
  job->root = std::move(*root);
  job->key_bytes = std::move(*key);
  job->notebook_id = k;
  // Can throw on a poisoned lock, so it runs while `responder` is still here to send the 500.
  job->lower_priority = vault_request_lower_priority(k, q.n);
  // The shared pointer lets the callable be copied although the counted responder cannot be; the
  // count drops once, with the last copy.
  job->responder = [held = std::make_shared<CountedResponder>(std::move(responder))](shell::SchemeAnswer a) {
    held->inner(std::move(a));
  };
  // The thread owns the job from its first instruction; until then it is still ours, so a
  // thread that cannot start leaves it here to be answered.
  VaultResponseJob* handed = job.release();
  try {
    // An injected fault takes the same path as a thread that will not start.
    if (Status s = os::fault_point("vault.spawn_worker"); !s.ok())
      throw std::system_error(EAGAIN, std::generic_category());
    std::thread([handed] { vault_response_worker(std::move(*std::unique_ptr<VaultResponseJob>(handed))); }).detach();
  } catch (const std::system_error&) {
    std::unique_ptr<VaultResponseJob> back(handed);
    // Handed back so that the entry point can still answer with it.
    responder = std::move(back->responder);
    throw InternalFault{"failed to spawn thread"};
  }
}

}  // namespace

void wait_for_vault_answers() {
  Outstanding& o = outstanding();
  MutexLock l(o.mu);
  if (o.count == 0) return;
  l.unlock();
  (void)os::fault_point("vault.end_waits");
  l.lock();
  // The count may have changed while the lock was open, so it is tested again before any sleep.
  // Requests handed over meanwhile are waited for too.
  o.none.wait(l.native(), [&o]() REQUIRES(o.mu) { return o.count == 0; });
}

std::string decode_query_value(std::string_view raw) {
  // A literal "+" is a blank while an escaped one ("%2B") stays, so blanks split first.
  std::string bytes;
  while (true) {
    auto plus = raw.find('+');
    // "a+b%2Bc" becomes "a b+c".
    bytes += os::percent_decode_lenient(raw.substr(0, plus));
    if (plus == std::string_view::npos) break;
    bytes += ' ';
    raw.remove_prefix(plus + 1);
  }
  return records::to_valid_utf8(bytes);
}

// "bytes=100-199" gives 100 and 199, and "bytes=100-" gives 100 with no end. Several ranges,
// another unit or an end before the start give none.
std::optional<RangeSpec> parse_range_header(std::string_view value) {
  std::string_view v = records::trim_unicode_white_space(value);
  constexpr std::string_view kUnit = "bytes=";
  if (v.substr(0, kUnit.size()) != kUnit) return std::nullopt;
  v.remove_prefix(kUnit.size());
  if (v.find(',') != std::string_view::npos) return std::nullopt;
  auto dash = v.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto start = decimal(records::trim_unicode_white_space(v.substr(0, dash)));
  if (!start) return std::nullopt;
  std::string_view end_text = records::trim_unicode_white_space(v.substr(dash + 1));
  if (end_text.empty()) return RangeSpec{*start, std::nullopt};
  auto end = decimal(end_text);
  if (!end || *end < *start) return std::nullopt;
  return RangeSpec{*start, *end};
}

bool vault_request_lower_priority(const std::string& notebook_id, const std::optional<std::string>& note_folder) {
  if (!note_folder) return true;
  const std::string key = notebook_id + "|" + *note_folder;
  auto map = locked(request_counter());
  // A seventeenth note clears all the counts, which bounds the map; notes already counted then
  // start again from zero.
  if (map->size() >= kMaxCountedNotes && map->count(key) == 0) map->clear();
  std::uint32_t& count = (*map)[key];
  const std::uint32_t before = count;
  // Stops at the maximum, because wrapping to zero would make a busy note look new.
  if (count != std::numeric_limits<std::uint32_t>::max()) ++count;
  // The first two requests for a note return false, and later ones true until the counts are
  // cleared.
  return before >= 2;
}

void handle_vault_protocol(shell::StateRegistry& states, shell::SchemeRequest request,
                           shell::SchemeResponder responder) {
  try {
    // Passed by reference, so that `handle` can move the responder into a job or put it back
    // before it throws.
    handle(states, request, responder);
  } catch (const InternalFault& f) {
    // InternalFault does not derive from std::exception, hence the two handlers.
    fmt::print(stderr, "[vault] request failed: {}\n", f.what);
    if (responder) responder(internal_error());
  } catch (const std::exception& e) {
    fmt::print(stderr, "[vault] request failed: {}\n", e.what());
    if (responder) responder(internal_error());
  }
}

}  // namespace quillmar::resources
