#pragma once
// The export readers (Records::start_export_readers): a few threads that
// read the pages of history exports ahead of their clients
// (HistoryExport::read_next), shared among the clients by what their pages
// took, not by the order the pages were asked for.
//
// Each page is its client's (the key of its shares, as the request's
// client() gives it: its address, IPv6 addresses grouped by prefix). The
// readers count what each client has had of them: the processor time each
// of its pages took on its reader, measured when the page ends (a page
// being read counts meanwhile as much as its client's page before it took,
// or, for its first, the readers' page before it). The next page read is
// the waiting one of the client that has had least; of clients alike, the
// page asked for first. So an export begun now is read ahead of the
// exports of clients that have had the readers for a while (exports back
// to back, or many at once from one client): its pages wait for a reader
// to come free, not behind every page the others asked for first, until
// its client has had as much as they have; from then on they share the
// readers in turn. However many exports or connections a client has, it
// has one count.
//
// A client's count is kept while the readers are busy. Once no page has
// waited or been read for kForgetAfter, every count is forgotten: a client
// idle until then begins again level with the others, whatever it had
// before. (Not at once: clients that export back to back leave the
// readers idle for a moment between their exports, each export's first
// page being read by its request; counts forgotten then would put an
// export begun meanwhile level with theirs. While a page of any client
// waits or is read, the counts stay.) Beyond kMostKept counts, the lower
// half of those of clients with no page waiting or being read are
// forgotten, and a client with no count begins at the highest count
// forgotten (never ahead of one it has had no more than), so the counts
// kept stay bounded however many clients come and go while the readers
// stay busy.
//
// This is the costly lane's rule (server/http/request_pool.h: shared by
// what the work took, measured when it ends), with one difference: a
// client new to the lane begins there at the lane's virtual time, level
// with the clients served so far, while a client new to the readers
// begins at what it has had, nothing. A page-at-a-time share would leave
// an export among fifty others at a fiftieth of the readers for each of
// its pages; what orders pages here is what each client has had over the
// readers' busy time.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace zantrel::server {

// Which client's page a reader takes next, and what each client has had
// (the rule above), with the pages waiting: plain state, no threads, no
// clock, no lock (ExportReaders holds its own around it).
class PageTurns {
 public:
  using Work = std::chrono::nanoseconds;
  // Reads a page; gives the processor time that took.
  using Page = std::function<Work()>;

  // Counts of clients with nothing waiting or being read kept at most
  // (beyond, the lower half goes).
  static constexpr std::size_t kMostKept = 4096;

  // A page of `client`'s waits.
  void ask(const std::string& client, Page page);
  // Whether a page waits.
  bool waiting() const { return !order_.empty(); }

  // A page taken to be read.
  struct Taken {
    std::string client;
    Page page;
    Work counted;  // what it counts as until it has ended
  };
  // The next page (waiting() must be true): that of the client that has had
  // least, the first it asked for; of clients alike, the one whose page
  // was asked for first.
  Taken take();
  // A page taken has been read, having taken `work` (what its Page gave):
  // its client's count holds that in place of what it counted as.
  void ended(const Taken& taken, Work work);
  // Whether no page waits or is being read.
  bool idle() const { return order_.empty() && reading_ == 0; }
  // The readers have been idle long enough: every count is forgotten
  // (nothing while they are not idle).
  void forget_all();

  // What `client` has had, as it counts now (for a client with no count,
  // where it begins).
  Work had(const std::string& client) const;
  // The clients whose counts are kept.
  std::size_t kept() const { return clients_.size(); }

 private:
  struct Client {
    Work had{};
    Work last{};  // what its latest page took (none yet: zero)
    std::deque<std::pair<std::uint64_t, Page>> pages;  // waiting, with when each was asked
    int reading = 0;
  };
  using Key = std::tuple<Work, std::uint64_t, const std::string*>;
  static Key key_of(const std::string& name, const Client& c) { return {c.had, c.pages.front().first, &name}; }
  // Forgets the lower half of the counts beyond kMostKept.
  void forget_beyond_most();

  std::unordered_map<std::string, Client> clients_;
  // The clients with pages waiting, by what they have had, then when
  // their first waiting page was asked for.
  std::set<Key> order_;
  std::uint64_t asked_ = 0;
  int reading_ = 0;
  Work floor_{};      // the highest count forgotten while the readers stayed busy
  Work last_page_{};  // what the latest page of any client took
};

// The reader threads over PageTurns. A page's processor time is measured
// on its reader (common/thread_time.h). Readers idle for `idle_release`
// give back what they keep (common/kept_memory.h) and have the freed heap
// returned to the system, as recognition workers do. Thread-safe.
class ExportReaders {
 public:
  using Work = PageTurns::Work;

  // How long the readers stay idle before the counts are forgotten.
  static constexpr std::chrono::milliseconds kForgetAfter{2000};

  ExportReaders(int threads, std::chrono::milliseconds idle_release,
                std::chrono::milliseconds forget_after = kForgetAfter);
  // Closes (close()) and joins the readers.
  ~ExportReaders();
  ExportReaders(const ExportReaders&) = delete;
  ExportReaders& operator=(const ExportReaders&) = delete;

  // Queues `page` as one of `client`'s; once it has been read, `took` (when
  // set) is told on the reader the processor time it took. False (nothing
  // queued) once closed.
  bool post(const std::string& client, std::function<void()> page, std::function<void(Work)> took = nullptr);
  // Takes no more pages; those waiting are still read.
  void close();
  // The clients whose counts are kept (PageTurns::kept).
  std::size_t clients_kept() const;

 private:
  void work();

  const std::chrono::milliseconds idle_release_;
  const std::chrono::milliseconds forget_after_;
  mutable std::mutex mutex_;  // guards turns_, idle_since_ and closed_
  std::condition_variable ready_;
  PageTurns turns_;
  // When the readers last went idle (turns_.idle()).
  std::chrono::steady_clock::time_point idle_since_{};
  bool closed_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace zantrel::server
