// The executor: runs loops over many matrices in chunks on several
// threads (RcppThread, whose pool can be interrupted from R).
//
//   Executor(threads, progress)   up to `threads` threads; progress, if
//                                 given, is told the fraction done
//   executor.run(count, work, body)   body(chunk, begin, end) over [0, count)
//   executor.without_progress()   the same threads, telling no progress
//   for_each_item(executor, count, work, item)   item(i) for every i, a
//                                 failure recording i as its item
//   decomposition_work(n)         the rough flop count of one decomposition
//                                 of order n, the usual `work` per matrix
//
// Results do not depend on the number of threads. Loops are run from R's
// thread (the one that called into the package): it alone polls R for a
// user interrupt, which ends a loop with RcppThread::UserInterruptException.
//
// Header-only C++ core of velmora: depends on Eigen, RcppThread and the
// standard library only, never on R's API (no Rcpp, no R headers).
#ifndef VELMORA_EXECUTOR_H
#define VELMORA_EXECUTOR_H

#include <RcppThread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "failure.h"
#include "types.h"

namespace velmora {

// ---------------------------------------------------------------------------
// Running work over many matrices.
// ---------------------------------------------------------------------------

class ProgressReport;

// Runs a loop over [0, count) in chunks on up to `threads` threads. The
// chunks depend on count alone, so that per-chunk partial results, combined
// in chunk order, are the same for every thread count. Small jobs run on the
// calling thread. A failed item stops its chunk; the failure of the
// lowest-numbered item is rethrown once every chunk has ended, so the error
// does not depend on the threads either. A user interrupt in R stops the
// loop between chunks.
class Executor {
 public:
  // progress, if given, is called on the calling thread with the fraction
  // of a long loop done, at most a few times a second.
  using Progress = std::function<void(double fraction)>;
  explicit Executor(int threads = 1, Progress progress = Progress())
      : threads_(threads < 1 ? 1 : threads), progress_(std::move(progress)) {}
  int threads() const {
    return threads_;
  }

  // The same threads without the progress: for a loop that prepares the
  // one whose progress is told (which would otherwise be told its end).
  Executor without_progress() const {
    return Executor(threads_);
  }

  using ChunkBody = std::function<void(Index chunk, Index begin, Index end)>;
  // work_per_item: a rough count of flops, to decide whether threads pay.
  void run(Index count, double work_per_item, const ChunkBody& body) const;

  static Index chunk_count(Index count);
  static Index chunk_begin(Index count, Index chunk);

 private:
  void run_on_threads(Index chunks,
                      const std::function<void(Index, bool)>& run_chunk,
                      ProgressReport* report, std::atomic<bool>* stop) const;

  int threads_;
  Progress progress_;
};

// Runs item(i) for every i, recording i in the failure of a failed item.
template <class F>
void for_each_item(const Executor& executor, Index count, double work, F item) {
  executor.run(count, work, [&item](Index, Index begin, Index end) {
    for (Index i = begin; i < end; ++i) {
      try {
        item(i);
      } catch (Failure& failure) {
        failure.item = i;
        throw;
      }
    }
  });
}

// A rough flop count of one small decomposition of order n.
inline double decomposition_work(Index n) {
  const double order = static_cast<double>(n);
  return 30.0 * order * order * order + 100.0;
}

// ---------------------------------------------------------------------------
// The executor.
// ---------------------------------------------------------------------------

namespace detail {

// At most this many chunks: enough to balance a few threads, few enough
// that a chunk amortises its scheduling.
constexpr Index kMaxChunks = 256;

// Below this many flops in all, starting threads costs more than it saves.
constexpr double kParallelWork = 2e6;

// The outcome of the chunks: the first failure of the lowest failing chunk.
class ChunkFailures {
 public:
  explicit ChunkFailures(Index chunks) : lowest_(chunks) {}

  // Whether a chunk may still matter: chunks after a failed one need not run.
  bool wanted(Index chunk) const {
    return chunk < lowest_.load();
  }

  void record(Index chunk, std::exception_ptr error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (chunk < lowest_.load()) {
      lowest_.store(chunk);
      error_ = error;
    }
  }

  void rethrow() const {
    if (error_)
      std::rethrow_exception(error_);
  }

 private:
  std::atomic<Index> lowest_;
  std::mutex mutex_;
  std::exception_ptr error_;
};

}  // namespace detail

using namespace detail;

// Calls the progress function with the fraction of chunks done, at most
// every quarter of a second.
class ProgressReport {
 public:
  ProgressReport(const Executor::Progress& progress, Index chunks)
      : progress_(progress),
        chunks_(chunks),
        last_(std::chrono::steady_clock::now()) {}

  void update(Index done) {
    if (!progress_ || told_end_)
      return;
    const auto now = std::chrono::steady_clock::now();
    if (done < chunks_ && now - last_ < std::chrono::milliseconds(250))
      return;
    last_ = now;
    // The end is told once: a poll that finds every chunk done comes
    // before the loop's own last report.
    told_end_ = done >= chunks_;
    progress_(static_cast<double>(done) / static_cast<double>(chunks_));
  }

 private:
  const Executor::Progress& progress_;
  Index chunks_;
  std::chrono::steady_clock::time_point last_;
  bool told_end_ = false;
};

inline Index Executor::chunk_count(Index count) {
  return std::min(count, kMaxChunks);
}

inline Index Executor::chunk_begin(Index count, Index chunk) {
  // Even shares, the first (count % chunks) one longer.
  const Index chunks = chunk_count(count);
  const Index size = count / chunks;
  const Index longer = count % chunks;
  return chunk * size + std::min(chunk, longer);
}

inline void Executor::run(Index count, double work_per_item,
                          const ChunkBody& body) const {
  if (count <= 0)
    return;
  const Index chunks = chunk_count(count);
  ChunkFailures failures(chunks);
  ProgressReport report(progress_, chunks);
  // Workers skip their chunks once R's thread has seen an interrupt or a
  // failed progress report, and only then: that thread then raises it, so
  // no loop returns with chunks undone. (Not RcppThread's own flag: a chunk
  // skipped on a flag left set would be raised by no one.)
  std::atomic<bool> stop(false);
  auto run_chunk = [&](Index chunk, bool on_worker) {
    if (!failures.wanted(chunk) || (on_worker && stop.load()))
      return;
    try {
      body(chunk, chunk_begin(count, chunk), chunk_begin(count, chunk + 1));
    } catch (...) {
      failures.record(chunk, std::current_exception());
    }
  };
  const bool parallel =
      threads_ > 1 && chunks > 1 &&
      static_cast<double>(count) * work_per_item >= kParallelWork;
  if (parallel) {
    run_on_threads(chunks, run_chunk, &report, &stop);
  } else {
    for (Index chunk = 0; chunk < chunks; ++chunk) {
      if (chunks > 1)
        RcppThread::checkUserInterrupt();
      run_chunk(chunk, false);
      report.update(chunk + 1);
    }
  }
  failures.rethrow();
}

inline void Executor::run_on_threads(
    Index chunks, const std::function<void(Index, bool)>& run_chunk,
    ProgressReport* report, std::atomic<bool>* stop) const {
  // The pool lives for the session, so that a loop pays no thread start-up:
  // iterative methods run many short ones. At most `threads` tasks of the
  // pool take chunks from a shared counter, which bounds the threads used,
  // and until the last of them has started the calling thread takes chunks
  // too, in the place of a worker still waking. A loop shorter than a
  // worker's wake-up (tens of microseconds: some products of the means) is
  // thus no slower than on one thread, and the calling thread waits only
  // for the chunks the workers took, never for a worker to wake. (Once all
  // have started it only waits: the pool's workers are pinned to cores, one
  // of them perhaps to this thread's.) A task that starts late finds no
  // chunk left and touches only the counters, which it shares (they may
  // outlive this frame); it reaches the frame (run_chunk) only through a
  // chunk it took, and this frame lasts until every chunk taken has ended.
  struct Loop {
    std::atomic<Index> next{0};
    std::atomic<Index> started{0};   // tasks
    std::atomic<Index> finished{0};  // chunks ended, also for the progress
    Index chunks = 0;
    const std::function<void(Index, bool)>* run_chunk = nullptr;
    std::mutex mutex;
    std::condition_variable ended;
  };
  auto loop = std::make_shared<Loop>();
  loop->chunks = chunks;
  loop->run_chunk = &run_chunk;
  RcppThread::ThreadPool& pool = RcppThread::ThreadPool::globalInstance();
  const Index tasks = std::min<Index>(threads_, chunks);
  for (Index task = 0; task < tasks; ++task) {
    pool.push([loop] {
      ++loop->started;
      for (Index chunk = loop->next++; chunk < loop->chunks;
           chunk = loop->next++) {
        (*loop->run_chunk)(chunk, true);
        if (++loop->finished == loop->chunks) {
          std::lock_guard<std::mutex> lock(loop->mutex);
          loop->ended.notify_one();
        }
      }
    });
  }
  // This (R's) thread alone may ask R for interrupts and report progress:
  // between its chunks (asking R at most every few milliseconds, which
  // costs more than a small chunk), then while it waits for the workers'
  // last chunks, waking only to poll (a wake-up per chunk would take a core
  // from the workers). After an interrupt every thread skips its remaining
  // chunks; once the running ones have ended, the interrupt is raised.
  //
  // The progress function runs R code, which may fail (an error in a
  // handler, a condition that unwinds the stack): its exception must not
  // leave this frame while workers still use it. It stops the remaining
  // chunks like an interrupt and is rethrown once every chunk has ended.
  bool interrupted = false;
  std::exception_ptr progress_failure;
  auto poll = [&] {
    interrupted = interrupted || RcppThread::isInterrupted();
    if (interrupted)
      stop->store(true);
    if (!interrupted && !progress_failure) {
      try {
        report->update(loop->finished.load());
      } catch (...) {
        progress_failure = std::current_exception();
        stop->store(true);
      }
    }
  };
  const auto poll_interval = std::chrono::milliseconds(5);
  auto last_poll = std::chrono::steady_clock::now();
  while (loop->started.load() < tasks) {
    const Index chunk = loop->next++;
    if (chunk >= chunks)
      break;
    if (!stop->load())
      run_chunk(chunk, false);
    ++loop->finished;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_poll >= poll_interval) {
      last_poll = now;
      poll();
    }
  }
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(loop->mutex);
      loop->ended.wait_for(lock, std::chrono::milliseconds(100),
                           [&] { return loop->finished.load() == chunks; });
      if (loop->finished.load() == chunks)
        break;
    }
    poll();
  }
  if (progress_failure) {
    // An interrupt seen as well is dropped for the progress function's
    // failure, but RcppThread's flag of it is cleared (only its check
    // clears it): left set, the next loop would be interrupted at once.
    if (interrupted) {
      try {
        RcppThread::checkUserInterrupt();
      } catch (const RcppThread::UserInterruptException&) {
      }
    }
    std::rethrow_exception(progress_failure);
  }
  if (interrupted)
    RcppThread::checkUserInterrupt();
  report->update(chunks);  // every chunk has ended: no frame is shared now
}

}  // namespace velmora

#endif  // VELMORA_EXECUTOR_H
