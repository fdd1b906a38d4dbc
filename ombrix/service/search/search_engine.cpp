/*
 * Walks directory trees on several threads and sends hits, failures and parent directories into a
 * bounded queue. CompileSearch first turns the options into matchers; StartSearch then runs a
 * Search on a detached thread, which reduces the roots, queues them, and joins its workers before
 * closing the queue. Each worker takes a directory, handles its children and queues the
 * subdirectories. File content is read in chunks cut at line ends, and where a cheap candidate
 * scan applies, it picks the lines the full expression checks. The walk queue is guarded by a
 * mutex; the hit budget and stop flag are atomics.
 */
#include "ombrix/service/search/search_engine.h"

// GCC 12 reports Asio's coroutine-frame delete as mismatched (also without sanitizers); it is not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <re2/filtered_re2.h>
#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>

#include "ombrix/logging/log.h"
#include "ombrix/logging/text_forms.h"
#include "ombrix/service/tree/path_separators.h"

namespace ombrix::service::search {

namespace {

constexpr std::size_t kReadChunk = 256 * 1024;
// Until this many bytes of a file have been read, the count read so far stands in for its size,
// which spares small files a status call.
constexpr std::uint64_t kSizeCheckAfter = 65536;
constexpr unsigned kMaxWorkers = 64;

using native::Kind;
using tree::IsPathSeparator;
using tree::kSeparators;

// Components of a path for comparisons: empty and "." parts dropped, a leading "/" kept as one.
std::vector<std::string_view> Components(std::string_view path) {
  // "/a/./b//c" gives "/", "a", "b", "c". A ".." stays an ordinary part, as nothing here resolves
  // it. The views point into `path`, which must outlive them.
  std::vector<std::string_view> parts;
  if (!path.empty() && IsPathSeparator(path[0])) parts.emplace_back(path.substr(0, 1));
  std::size_t at = 0;
  while (at < path.size()) {
    auto next = path.find_first_of(kSeparators, at);
    if (next == std::string_view::npos) next = path.size();
    auto part = path.substr(at, next - at);
    if (!part.empty() && part != ".") parts.push_back(part);
    at = next + 1;
  }
  return parts;
}

// Whether `inner` lies at or below `outer`, component by component.
bool AtOrBelow(std::string_view inner, std::string_view outer) {
  auto a = Components(inner), b = Components(outer);
  // The size test comes first, since std::equal reads as many parts of `a` as `b` has. Whole parts
  // are compared, so "/ab" is not below "/a".
  return a.size() >= b.size() && std::equal(b.begin(), b.end(), a.begin());
}
bool StrictlyBelow(std::string_view inner, std::string_view outer) {
  return AtOrBelow(inner, outer) && Components(inner).size() > Components(outer).size();
}

std::string Join(const std::string& directory, std::string_view name) {
  std::string path = directory;
  if (path.empty() || !IsPathSeparator(path.back())) path += tree::kJoinSeparator;
  path += name;
  return path;
}

// The path without its last part, or nothing where no parent can be named. "/a/b/" gives "/a",
// "/a" gives "/", and both "/" and "a" give nothing, which ends the climb in ReportParents.
std::optional<std::string> ParentOf(const std::string& path) {
  auto end = path.size();
  while (end > 1 && IsPathSeparator(path[end - 1])) --end;
  if (end <= 1) return std::nullopt;
  auto slash = path.find_last_of(kSeparators, end - 1);
  if (slash == std::string::npos) return std::nullopt;
  while (slash > 0 && IsPathSeparator(path[slash - 1])) --slash;
  return slash == 0 ? std::string(1, path[0]) : path.substr(0, slash);
}

// One directory on the way down to the current one, by file identity. Links point upwards and are
// immutable, so sibling directories on different threads share the same upper part of the chain
// without a lock.
struct Ancestor {
  std::uint64_t dev;
  std::uint64_t ino;
  std::shared_ptr<const Ancestor> parent;
};
using Chain = std::shared_ptr<const Ancestor>;

bool InChain(const Chain& chain, std::uint64_t dev, std::uint64_t ino) {
  for (auto link = chain.get(); link; link = link->parent.get())
    if (link->dev == dev && link->ino == ino) return true;
  return false;
}

// A root walked on its own. `base` is the outermost requested root around it, from which display
// names and glob paths are counted; `excluded` holds the excluded paths strictly below `path`.
struct RootNode {
  std::string path, base;
  std::vector<std::string> excluded;
};

// A directory waiting to be listed. `root` indexes nodes_, and `ancestors`, which includes the
// directory itself, stays empty unless links are followed.
struct DirectoryItem {
  std::string path, display;
  std::size_t root = 0;
  Chain ancestors;
};

// One search: the compiled request, the results and the walk queue, shared by its workers.
class Search {
 public:
  Search(CompiledSearch compiled, std::shared_ptr<ResultQueue> results)
      : c_(std::move(compiled)), results_(std::move(results)),
        remaining_hits_(c_.options.max_hits == 0 ? std::numeric_limits<std::uint64_t>::max() : c_.options.max_hits) {}

  void Run() {
    PrepareRoots();
    // The roots are queued before any worker exists; a worker that found both queues empty and
    // nobody busy would take the walk for finished and leave.
    Seed();
    std::vector<std::thread> workers;
    unsigned count = WorkerCount(c_.options.worker_threads);
    for (unsigned i = 0; i < count && !Stopped(); ++i) {
      try {
        workers.emplace_back([this] { WorkLoop(); });
      } catch (const std::system_error&) {
        stopped_ = true;  // a thread that cannot start ends the search
      }
    }
    // The queue may be closed for sending only after the last worker has ended, since the reader
    // takes the close as the end of the results.
    for (auto& worker : workers) worker.join();
    results_->CloseSending();
  }

 private:
  // Relaxed order is enough, as the flag carries no other data: a worker that sees it late merely
  // does a little more work.
  bool Stopped() const { return stopped_.load(std::memory_order_relaxed) || results_->receiver_gone(); }

  void Send(SearchItem item) {
    // Send blocks while the queue is full, so a slow reader slows the walk down. It fails only
    // when the reader has gone.
    if (!results_->Send(std::move(item))) {
      OMBRIX_TRACE("ombrix_service::fs::search", "search results channel is closed, stopping the search");
      stopped_ = true;
    }
  }

  void PrepareRoots() {
    auto roots = c_.options.roots;
    // Sorting by components puts an outer root directly before the roots below it. Plain string
    // order would not: "/a-b" sorts before "/a/c" and would come between "/a" and its child.
    std::sort(roots.begin(), roots.end(), [](const std::string& a, const std::string& b) { return Components(a) < Components(b); });
    std::vector<std::size_t> stack;
    for (const auto& root : roots) {
      while (!stack.empty() && !AtOrBelow(root, nodes_[stack.back()].path)) stack.pop_back();
      if (stack.empty()) {
        nodes_.push_back({root, root, {}});
        stack.push_back(nodes_.size() - 1);
        continue;
      }
      const auto& outer = nodes_[stack.back()];
      // A root inside another is normally reached by the outer walk and dropped, as is a
      // duplicate. It needs its own walk when an excluded path lies between them: with roots /a
      // and /a/b/c and /a/b excluded, the walk of /a stops at /a/b, so /a/b/c becomes a node with
      // base /a.
      bool cut_off = std::any_of(c_.options.exclude_paths.begin(), c_.options.exclude_paths.end(), [&](const std::string& x) {
        return StrictlyBelow(x, outer.path) && AtOrBelow(root, x);
      });
      if (!cut_off) continue;
      // The new node copies `outer.base` before push_back can move the vector's storage, after
      // which `outer` must not be used.
      nodes_.push_back({root, outer.base, {}});
      stack.push_back(nodes_.size() - 1);
    }
    // Exclusions at or above a node's own path are left out, otherwise /a/b would also stop the
    // walk of the requested root /a/b/c.
    for (auto& node : nodes_)
      for (const auto& x : c_.options.exclude_paths)
        if (StrictlyBelow(x, node.path)) node.excluded.push_back(x);
  }

  void Seed() {
    for (std::size_t index = 0; index < nodes_.size(); ++index) {
      if (Stopped()) return;
      const auto& node = nodes_[index];
      auto status = native::StatusOf(node.path, true);
      if (auto* error = std::get_if<std::string>(&status)) {
        // The target could not be read, so the entry itself is asked whether it is a directory,
        // for the failure's flag. When that fails too, a directory is assumed.
        auto own = native::StatusOf(node.path, false);
        auto* own_status = std::get_if<native::Status>(&own);
        bool directory = !own_status || own_status->kind == Kind::kDirectory;
        Send(SearchFailure{node.path, SearchFailure::Reason::kText, *error, directory});
        continue;
      }
      const auto& info = std::get<native::Status>(status);
      // A root that is not a directory yields no item at all.
      if (info.kind != Kind::kDirectory) continue;
      Chain chain;
      // The root starts the chain, so that a link further down that leads back to it is recognised
      // as a loop.
      if (c_.options.follow_symlinks) chain = std::make_shared<const Ancestor>(Ancestor{info.device, info.inode, nullptr});
      Push(DirectoryItem{node.path, DisplayOfRoot(node), index, std::move(chain)});
    }
  }

  // The base shows as its last part alone, followed by the parts of the node below it: base /a and
  // path /a/b/c give "a/b/c". For the base "/" the name is empty, so that its children read "/etc"
  // and not "//etc".
  static std::string DisplayOfRoot(const RootNode& node) {
    auto base = Components(node.base);
    std::string display = base.empty() || base.back() == "/" ? "" : logging::LossyUtf8(base.back());
    auto own = Components(node.path);
    for (std::size_t i = base.size(); i < own.size(); ++i) display += "/" + logging::LossyUtf8(own[i]);
    return display;
  }

  void Push(DirectoryItem item) {
    auto components = Components(item.path);
    // Directories whose name starts with a dot go to a second queue, which WorkLoop turns to when
    // the first is empty, so hits in ordinary directories tend to come earlier.
    bool hidden = !components.empty() && components.back().starts_with('.');
    {
      std::lock_guard lock(queue_mutex_);
      (hidden ? hidden_ : primary_).push_back(std::move(item));
    }
    queue_changed_.notify_one();
  }

  void WorkLoop() {
    std::string display_buffer;
    std::unique_lock lock(queue_mutex_);
    for (;;) {
      if (Stopped()) break;
      auto& queue = !primary_.empty() ? primary_ : hidden_;
      if (!queue.empty()) {
        auto item = std::move(queue.front());
        queue.pop_front();
        // Counted before the lock is released: the queues may now be empty while this directory
        // can still add to them, and the other workers must not take that for the end.
        ++busy_;
        lock.unlock();
        ProcessDirectory(item);
        lock.lock();
        // The last busy worker with nothing left to do wakes the waiting ones, which then see
        // busy_ at 0 and leave.
        if (--busy_ == 0 && primary_.empty() && hidden_.empty()) queue_changed_.notify_all();
        continue;
      }
      // Nothing is queued and nobody can queue more, as Push during the walk is reached only from
      // a worker counted in busy_.
      if (busy_ == 0) break;
      // Woken by new work or the end; the period re-checks whether the reader has gone.
      queue_changed_.wait_for(lock, std::chrono::milliseconds(50));
    }
    queue_changed_.notify_all();
  }

  void ProcessDirectory(const DirectoryItem& item) {
    auto listing = native::ChildrenOf(item.path);
    if (auto* error = std::get_if<std::string>(&listing)) {
      Send(SearchFailure{item.path, SearchFailure::Reason::kText, *error, true});
      return;
    }
    auto& children = std::get<native::Children>(listing);
    // A listing that failed partway is reported, and the children read before the failure are
    // still searched.
    if (children.failure) Send(SearchFailure{item.path, SearchFailure::Reason::kText, *children.failure, true});
    std::vector<std::pair<std::string, std::optional<Kind>>> plain, hidden;
    for (auto& child : children.children)
      (child.name.starts_with('.') ? hidden : plain).emplace_back(std::move(child.name), child.kind);
    // The system's order is arbitrary. Sorting makes the order within one directory repeatable,
    // with dot names last; between directories the workers' results still interleave.
    std::sort(plain.begin(), plain.end());
    std::sort(hidden.begin(), hidden.end());
    for (auto* list : {&plain, &hidden})
      for (const auto& [name, type] : *list) {
        if (Stopped()) return;
        ProcessChild(item, name, type);
      }
  }

  void ProcessChild(const DirectoryItem& item, const std::string& name, std::optional<Kind> listed) {
    const auto& node = nodes_[item.root];
    std::string child = Join(item.path, name);
    for (const auto& excluded : node.excluded)
      if (AtOrBelow(child, excluded)) return;
    if (c_.exclude && c_.exclude->Matches(RelativeTo(child, node.base))) return;
    Kind kind;
    if (listed) {
      kind = *listed;
    } else {
      // The listing did not tell the kind, so the entry itself is asked, without following a link;
      // a link must show up as kSymlink for the branch below.
      auto status = native::StatusOf(child, false);
      if (auto* error = std::get_if<std::string>(&status)) {
        Send(SearchFailure{child, SearchFailure::Reason::kText, *error, true});
        return;
      }
      kind = std::get<native::Status>(status).kind;
    }
    std::string display = item.display + "/" + logging::LossyUtf8(name);
    if (kind == Kind::kSymlink && c_.options.follow_symlinks) {
      auto status = native::StatusOf(child, true);
      if (auto* error = std::get_if<std::string>(&status)) {
        Send(SearchFailure{child, SearchFailure::Reason::kText, *error, false});
        return;
      }
      const auto& target = std::get<native::Status>(status);
      if (target.kind != Kind::kDirectory) {
        // A link to a file is treated as the file it leads to, under the link's own path and name.
        ProcessEntry(child, display, name, node.base, target.kind);
        return;
      }
      // The target is compared with the directories on the way down to here, not with all visited
      // ones. A directory reached by two separate links is therefore walked twice, while a link
      // back to an ancestor ends here.
      if (InChain(item.ancestors, target.device, target.inode)) {
        Send(SearchFailure{child, SearchFailure::Reason::kText, "symlink loop", false});
        return;
      }
      ProcessEntry(child, display, name, node.base, Kind::kDirectory);
      Push({child, display, item.root, std::make_shared<const Ancestor>(Ancestor{target.device, target.inode, item.ancestors})});
      return;
    }
    // The directory is reported before it is queued, and a failed status check below does not keep
    // it from being walked.
    ProcessEntry(child, display, name, node.base, kind);
    if (kind != Kind::kDirectory) return;
    Chain chain = item.ancestors;
    if (c_.options.follow_symlinks) {
      auto status = native::StatusOf(child, false);
      if (auto* own = std::get_if<native::Status>(&status)) {
        if (InChain(chain, own->device, own->inode)) return;  // its own ancestor: not walked again
        chain = std::make_shared<const Ancestor>(Ancestor{own->device, own->inode, chain});
      }
    }
    Push({child, display, item.root, std::move(chain)});
  }

  // The parts of `path` below `base`, joined with "/" on each platform, so that globs see one
  // form: base /a and path /a/b/c give "b/c". `path` must lie at or below `base`.
  static std::string RelativeTo(const std::string& path, const std::string& base) {
    auto inner = Components(path), outer = Components(base);
    std::string relative;
    for (std::size_t i = outer.size(); i < inner.size(); ++i) {
      if (!relative.empty()) relative += '/';
      relative += inner[i];
    }
    return relative;
  }

  void ProcessEntry(const std::string& path, const std::string& display, const std::string& name, const std::string& base,
                    Kind kind) {
    // With a content query, file matches are the hits, and directories produce none of their own.
    if (c_.matcher) {
      SearchContent(path, display, name, base, kind);
      return;
    }
    if (kind == Kind::kDirectory && !c_.options.yield_directories) return;
    if (!c_.name_pattern.empty() && !FuzzyMatch(c_.name_pattern, display)) return;
    // The hit is claimed after the filters and before the status call, so entries that do not
    // match use up no budget.
    if (!TakeHit()) return;
    auto status = native::StatusOf(path, c_.options.follow_symlinks);
    auto* read = std::get_if<native::Status>(&status);
    ReportParents(path, base);
    Send(SearchHit{path, display, read ? std::optional(read->raw) : std::nullopt, 0, kind == Kind::kDirectory,
                   kind == Kind::kSymlink});
  }

  void SearchContent(const std::string& path, const std::string& display, const std::string& name, const std::string& base,
                     Kind kind) {
    if (kind != Kind::kRegular) return;
    if (!c_.name_pattern.empty() && !FuzzyMatch(c_.name_pattern, display)) return;
    // Include globs see the bare file name, unlike the exclude globs, which see the path relative
    // to the base. The cheap name tests all come before the file is opened.
    if (c_.include && !c_.include->Matches(name)) return;
    std::variant<std::uint64_t, SearchFailure> outcome;
    std::optional<native::Status> status;
    {
      auto opened = native::OpenedFile::Open(path);
      if (auto* error = std::get_if<std::string>(&opened)) {
        Send(SearchFailure{path, SearchFailure::Reason::kText, *error, false});
        return;
      }
      auto& file = std::get<native::OpenedFile>(opened);
      outcome = SearchFile(file);
      // Asked of the open handle, so the metadata belongs to the file that was read even if the
      // path has been replaced since.
      status = file.CurrentStatus();
    }  // closed before the results are sent, which may wait for the reader
    if (auto* failure = std::get_if<SearchFailure>(&outcome)) {
      failure->path = path;
      Send(std::move(*failure));
      return;
    }
    auto lines = std::get<std::uint64_t>(outcome);
    // One file is one hit, however many of its lines match, and files without a match do not count
    // towards the limit.
    if (lines == 0 || !TakeHit()) return;
    ReportParents(path, base);
    Send(SearchHit{path, display, status ? std::optional(status->raw) : std::nullopt, lines, false, false});
  }

  // A worker's read buffer: bytes [0, used) are a file's incomplete last line so far. It is never
  // cleared or zero-filled, which for files smaller than one chunk cost more than the search itself.
  struct ReadBuffer {
    std::unique_ptr<char[]> data;
    std::size_t capacity = 0, used = 0;

    char* RoomFor(std::size_t bytes) {
      // Growth at least doubles the buffer, so a very long line is not copied on each read. With
      // 10 bytes held and a capacity of 262144, asking for another 262144 needs 262154 and
      // allocates 524288.
      if (used + bytes > capacity) {
        const std::size_t grown = std::max(capacity * 2, used + bytes);
        auto larger = std::make_unique_for_overwrite<char[]>(grown);
        if (used > 0) std::memcpy(larger.get(), data.get(), used);
        data = std::move(larger);
        capacity = grown;
      }
      return data.get() + used;
    }
    // Drops the first `count` bytes, keeping the rest at the front.
    void Consume(std::size_t count) {
      // The two ranges may overlap, which memmove allows and memcpy does not.
      std::memmove(data.get(), data.get() + count, used - count);
      used -= count;
    }
  };

  // The matching lines of the open file, read through the size limit; a NUL byte makes it binary.
  std::variant<std::uint64_t, SearchFailure> SearchFile(native::OpenedFile& file) {
    // One buffer per worker thread, reused from file to file; resetting `used` drops what an
    // earlier file left when its search returned early.
    thread_local ReadBuffer buffer;
    buffer.used = 0;
    std::uint64_t total = 0, lines = 0;
    bool checked = false;
    const auto limit = c_.options.max_file_size;
    for (;;) {
      char* into = buffer.RoomFor(kReadChunk);
      auto read = file.Read(into, kReadChunk);
      if (auto* error = std::get_if<std::string>(&read)) return SearchFailure{{}, SearchFailure::Reason::kText, *error, false};
      const auto received = std::get<std::size_t>(read);
      const bool at_end = received == 0;
      buffer.used += received;
      total += received;
      if (!at_end && limit != 0 && !checked) {
        std::uint64_t size = total;
        // From this point the system is asked once for the whole size, so a large file is turned
        // away after its first chunks and not after reading up to the limit. If the size cannot be
        // had, the bytes read so far are compared.
        if (total >= kSizeCheckAfter) {
          checked = true;
          if (auto current = file.Size()) size = *current;
        }
        if (size > limit) return SearchFailure{{}, SearchFailure::Reason::kTooLarge, {}, false};
      }
      // Just the new bytes are tested, as those held over passed the same test in an earlier
      // round.
      if (!at_end && std::memchr(into, '\0', received)) return SearchFailure{{}, SearchFailure::Reason::kBinary, {}, false};
      const std::string_view held(buffer.data.get(), buffer.used);
      // Text through the last line feed is searched now and the rest waits for more: of "ab\ncd",
      // three bytes are searched and "cd" moves to the front. At the end of the file the rest
      // counts as a line of its own.
      const std::size_t complete = at_end ? held.size() : held.rfind('\n') + 1;  // rfind npos + 1 == 0
      if (complete > 0) {
        // CountMatchingLines returns nothing only for text with a NUL, which was ruled out above,
        // so the result can be dereferenced.
        lines += *CountMatchingLines(*c_.matcher, held.substr(0, complete), c_.candidates.get());
        buffer.Consume(complete);
      }
      if (at_end) return lines;
    }
  }

  // Claims one hit from the budget shared by the workers. The limit is reported by the first claim
  // that finds nothing left: with a limit of 10, ten hits pass and an eleventh sends LimitReached,
  // while exactly ten matches send no notice.
  bool TakeHit() {
    auto remaining = remaining_hits_.load();
    while (remaining > 0)
      if (remaining_hits_.compare_exchange_weak(remaining, remaining - 1)) return true;
    if (!limit_reported_.exchange(true)) Send(LimitReached{});
    stopped_ = true;
    return false;
  }

  // Sends the directories between a hit and its base, nearest first: for /a/b/c/f with base /a
  // that is /a/b/c, then /a/b. The base itself is not sent.
  void ReportParents(const std::string& path, const std::string& base) {
    auto parent = ParentOf(path);
    while (parent && StrictlyBelow(*parent, base)) {
      {
        std::lock_guard lock(reported_mutex_);
        // Whoever inserted this parent also goes on to the ones above it, so the climb can stop
        // here.
        if (!reported_.insert(*parent).second) return;
      }
      auto status = native::StatusOf(*parent, c_.options.follow_symlinks);
      if (auto* read = std::get_if<native::Status>(&status)) Send(SearchDirectory{*parent, read->raw});
      parent = ParentOf(*parent);
    }
  }

  CompiledSearch c_;
  std::shared_ptr<ResultQueue> results_;
  // Hits still allowed; a limit of 0 starts it at the largest value, which in practice means no
  // limit.
  std::atomic<std::uint64_t> remaining_hits_;
  std::atomic<bool> stopped_{false}, limit_reported_{false};
  std::mutex reported_mutex_;
  std::set<std::string> reported_;
  // Filled before the workers start and left unchanged after that, so they read it without a lock.
  std::vector<RootNode> nodes_;
  std::mutex queue_mutex_;
  std::condition_variable queue_changed_;
  std::deque<DirectoryItem> primary_, hidden_;
  // Workers now processing a directory, guarded by queue_mutex_ together with both queues.
  std::size_t busy_ = 0;
};

// The next code point of `text` at `at` (a byte that starts none stands for itself).
char32_t NextCodePoint(std::string_view text, std::size_t& at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text is read as single bytes, so nothing past the end is
  // touched.
  if (at + length > text.size()) length = 1;
  // The mask keeps the lead byte's payload bits. For C3 A9, length 2 gives the mask 1F, so 3
  // remains; shifted by 6 and joined with 29 hex it becomes E9. Continuation bytes are not
  // checked.
  char32_t code = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) code = (code << 6) | (byte(at + i) & 0x3F);
  at += length;
  return code;
}

char32_t Lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }
char32_t Upper(char32_t c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }

}  // namespace

// An explicit request is capped at kMaxWorkers. Otherwise twice the hardware threads is taken,
// within 4 to 32: 1 gives 4, 8 gives 16 and 24 gives 32. An unknown count, reported as 0, gives 8.
unsigned WorkerCount(std::uint64_t requested) {
  if (requested != 0) return static_cast<unsigned>(std::min<std::uint64_t>(requested, kMaxWorkers));
  unsigned parallelism = std::thread::hardware_concurrency();
  if (parallelism == 0) return 8;
  return std::clamp(parallelism * 2, 4u, 32u);
}

bool ResultQueue::Send(SearchItem item) {
  {
    std::unique_lock lock(mutex_);
    // Waits for room or for the reader to leave; without the second condition a worker could wait
    // forever on a full queue nobody empties.
    room_.wait(lock, [&] { return receiver_gone_ || items_.size() < capacity_; });
    if (receiver_gone_) return false;
    items_.push_back(std::move(item));
  }
  arrived_.Notify();
  return true;
}

void ResultQueue::CloseSending() {
  {
    std::lock_guard lock(mutex_);
    // Items already queued stay, and Receive hands them out before it reports the end.
    sending_closed_ = true;
  }
  arrived_.Notify();
}

void ResultQueue::CloseReceiving() {
  // Declared outside the locked block, so the items are destroyed after the mutex is released and
  // workers are not held up meanwhile.
  std::deque<SearchItem> dropped;
  {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    dropped.swap(items_);
  }
  // Wakes the workers blocked in Send, which then return false and stop the search.
  room_.notify_all();
}

bool ResultQueue::receiver_gone() const {
  std::lock_guard lock(mutex_);
  return receiver_gone_;
}

// Takes up to `most` items, waiting while there are none. An empty vector means the end, so `most`
// must be at least 1.
boost::asio::awaitable<std::vector<SearchItem>> ResultQueue::Receive(std::size_t most) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!items_.empty()) {
        std::vector<SearchItem> taken;
        while (!items_.empty() && taken.size() < most) {
          taken.push_back(std::move(items_.front()));
          items_.pop_front();
        }
        room_.notify_all();
        co_return taken;
      }
      // Tested after the items, so that results sent before the close are not lost.
      if (sending_closed_) co_return std::vector<SearchItem>{};
    }
    // The lock is released before suspending; held across the wait, it would block the very Send
    // that is to wake this coroutine.
    co_await arrived_.Wait();
  }
}

std::vector<std::pair<char32_t, char32_t>> NamePattern(std::string_view filter) {
  std::vector<std::pair<char32_t, char32_t>> pattern;
  for (std::size_t at = 0; at < filter.size();) {
    char32_t c = NextCodePoint(filter, at);
    pattern.emplace_back(Lower(c), Upper(c));
  }
  return pattern;
}

// Whether the pattern's characters occur in the text in this order, with gaps allowed: "sg"
// matches "src/glob" and "gs" does not. Taking the earliest place for each character is enough to
// decide that. An empty pattern matches nothing, so callers test for it first.
bool FuzzyMatch(const std::vector<std::pair<char32_t, char32_t>>& pattern, std::string_view text) {
  std::size_t next = 0;
  for (std::size_t at = 0; at < text.size() && next < pattern.size();) {
    char32_t c = NextCodePoint(text, at);
    if (Lower(c) == pattern[next].first || Upper(c) == pattern[next].second) ++next;
  }
  return !pattern.empty() && next == pattern.size();
}

namespace {

// The line of `content` around `position`, not reaching before `from`.
std::pair<std::size_t, std::size_t> LineAround(std::string_view content, std::size_t from, std::size_t position) {
  std::size_t line_start = from;
  if (position > from) {
    // The search starts one before `position`, so a position on a line feed belongs to the line it
    // ends. In "ab\ncd\nef", position 4 finds the feed at 2 and gives the range 3 to 5.
    auto feed = content.rfind('\n', position - 1);
    if (feed != std::string_view::npos && feed + 1 > from) line_start = feed + 1;
  }
  auto line_end = content.find('\n', position);
  if (line_end == std::string_view::npos) line_end = content.size();
  return {line_start, line_end};
}

}  // namespace

// The next place worth checking, as an offset into `content`; CountMatchingLines then tests the
// line around it with the full expression.
std::size_t CandidateScan::Next(std::string_view content, std::size_t from) const {
  if (literals_) return literals_->Find(content, from);
  re2::StringPiece match;
  if (!expression_->Match(re2::StringPiece(content.data(), content.size()), from, content.size(), RE2::UNANCHORED, &match, 1))
    return std::string_view::npos;
  return static_cast<std::size_t>(match.data() - content.data());
}

// Counts the lines that match on their own. The leftmost match from the start of a line lies in the
// first line that matches, so one search per matching line suffices; a match that runs across a
// line feed counts its first line only when that line matches by itself.
std::optional<std::uint64_t> CountMatchingLines(const re2::RE2& matcher, std::string_view content, const CandidateScan* candidates) {
  if (content.find('\0') != std::string_view::npos) return std::nullopt;
  std::uint64_t lines = 0;
  std::size_t at = 0;
  re2::StringPiece text(content.data(), content.size());
  // `at` stays at the start of a line. For `a\s+b` over "a\nb\na b", the first match crosses a
  // feed and the line "a" fails alone; the search resumes at 2, finds "a b" at 4, and the count is
  // 1.
  while (at < content.size()) {
    std::size_t start = 0;
    bool confirmed = false;
    if (candidates) {
      start = candidates->Next(content, at);
      // No candidate is left, so no later line can match.
      if (start == std::string_view::npos) break;
    } else {
      re2::StringPiece match;
      if (!matcher.Match(text, at, content.size(), RE2::UNANCHORED, &match, 1)) break;
      start = static_cast<std::size_t>(match.data() - content.data());
      // A match without a line feed lies within a single line, which then needs no second run of
      // the expression.
      confirmed = std::string_view(match.data(), match.size()).find('\n') == std::string_view::npos;
    }
    const auto [line_start, line_end] = LineAround(content, at, start);
    if (confirmed || RE2::PartialMatch(content.substr(line_start, line_end - line_start), matcher)) ++lines;
    at = line_end + 1;
  }
  return lines;
}

namespace {

// Strings shorter than this make poor candidates: a match may be required to hold none of them.
constexpr int kShortestRequiredString = 3;

// Strings of which every match of `pattern` holds one, lowercase, by the expression engine's own
// analysis; nothing when a match may hold none of them.
std::optional<std::vector<std::string>> RequiredStrings(const std::string& pattern, const RE2::Options& options) {
  re2::FilteredRE2 filter(kShortestRequiredString);
  int id = 0;
  if (filter.Add(pattern, options, &id) != RE2::NoError) return std::nullopt;
  std::vector<std::string> strings;
  filter.Compile(&strings);
  std::vector<int> passing;
  // For `error|ab` this reports the pattern as passing, since "ab" is too short to be kept and a
  // match may hold nothing else.
  filter.AllPotentials({}, &passing);  // passes without any of the strings: nothing is required
  if (strings.empty() || !passing.empty()) return std::nullopt;
  return strings;
}

// Whether a text holds a match's required strings exactly where a search that folds only ASCII
// letters finds them. Characters outside ASCII that the pattern names may stand for ASCII strings
// (their lowercase forms), and with case ignored the Kelvin sign and the long s stand for "k" and
// "s": such patterns are left to the expression engine.
bool AsciiFoldingSuffices(const ContentQuery& query, const std::vector<std::string>& strings) {
  const std::string_view text = query.query;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
    if (query.regex && text[i] == '\\' && i + 1 < text.size()) {
      if (std::string_view("xpPC0123456789").find(text[i + 1]) != std::string_view::npos) return false;
      // The escaped character is skipped, so that in `\\x41` the second backslash is not taken for
      // the start of an escape.
      ++i;
    }
  }
  // A "(?" group may switch case folding on inside the expression. Any such group counts as
  // folding, which at worst gives up the faster scan.
  const bool folding = !query.case_sensitive || (query.regex && text.find("(?") != std::string_view::npos);
  if (!folding) return true;
  // With case ignored, "task" is therefore refused and "error" accepted.
  return std::none_of(strings.begin(), strings.end(),
                      [](const std::string& s) { return s.find_first_of("ks") != std::string::npos; });
}

// A literal query is left to the expression engine's own scan for its first bytes, which is fast; a
// whole word's boundaries in front, or an expression's alternatives without a common start, keep the
// engine from that scan.
std::shared_ptr<const CandidateScan> CandidatesFor(const ContentQuery& query, const std::string& pattern,
                                                   const RE2::Options& options) {
  if (!query.regex && !query.whole_words) return nullptr;
  // The literal scan ignores case even for a case-sensitive query; the extra candidates fail the
  // line check, so they cost time but no wrong count.
  if (auto strings = RequiredStrings(pattern, options); strings && AsciiFoldingSuffices(query, *strings))
    if (auto literals = LiteralScan::Make(*strings)) return std::make_shared<const CandidateScan>(std::move(*literals));
  if (query.whole_words && !query.regex && !query.query.empty()) {
    // The word without its boundaries is found wherever the whole word is, so no match is missed,
    // and the engine gets its fixed start back.
    auto words = std::make_shared<const RE2>("(?m)" + RE2::QuoteMeta(query.query), options);
    if (words->ok()) return std::make_shared<const CandidateScan>(std::move(words));
  }
  // Without a candidate scan, CountMatchingLines searches with the full expression directly.
  return nullptr;
}

}  // namespace

std::variant<CompiledSearch, std::string> CompileSearch(SearchOptions options) {
  CompiledSearch compiled;
  if (!options.exclude_globs.empty()) {
    auto set = GlobSet::Compile(options.exclude_globs, false);
    if (auto* failure = std::get_if<GlobSet::Failure>(&set)) return "bad glob '" + failure->pattern + "': " + failure->message;
    compiled.exclude = std::move(std::get<GlobSet>(set));
  }
  if (options.content) {
    if (!options.include_name_globs.empty()) {
      auto set = GlobSet::Compile(options.include_name_globs, true);
      if (auto* failure = std::get_if<GlobSet::Failure>(&set)) return "bad glob '" + failure->pattern + "': " + failure->message;
      compiled.include = std::move(std::get<GlobSet>(set));
    }
    const auto& query = *options.content;
    std::string pattern = query.regex ? query.query : RE2::QuoteMeta(query.query);
    // The group keeps alternatives inside both boundaries: `a|b` would otherwise become `\ba|b\b`,
    // with one boundary on each side.
    if (query.whole_words) pattern = "\\b(?:" + pattern + ")\\b";
    // ^ and $ at every line, since files are searched many lines at a time.
    pattern = "(?m)" + pattern;
    RE2::Options re_options;
    re_options.set_case_sensitive(query.case_sensitive);
    re_options.set_log_errors(false);
    auto matcher = std::make_shared<const RE2>(pattern, re_options);
    if (!matcher->ok()) return "bad content query: " + matcher->error();
    compiled.matcher = std::move(matcher);
    compiled.candidates = CandidatesFor(query, pattern, re_options);
  }
  compiled.name_pattern = NamePattern(options.name_filter);
  // Moved last, as `query` refers into `options` and the name filter is read from it just above.
  compiled.options = std::move(options);
  return compiled;
}

void StartSearch(CompiledSearch compiled, std::shared_ptr<ResultQueue> results) {
  // `results` is copied here and not moved, since the failure path below still needs it.
  auto search = std::make_shared<Search>(std::move(compiled), results);
  try {
    // The detached thread holds its own share of the search, and through it of the queue, so both
    // outlive this call.
    std::thread([search] { search->Run(); }).detach();
  } catch (const std::system_error&) {
    // No worker will ever close the queue in this case, so it is closed here and the reader sees
    // an empty, finished search.
    results->CloseSending();
  }
}

}  // namespace ombrix::service::search
