// The executor: runs loops over many matrices in chunks on several
// threads (RcppThread, whose pool can be interrupted from R).
//
//   Executor(threads, progress)   up to `threads` threads; progress, if
//                                 given, is told the fraction done
//   executor.run(count, work, body)   body(chunk, begin, end) over [0, count)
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

  using ChunkBody = std::function<void(Index chunk, Index begin, Index end)>;
  // work_per_item: a rough count of flops, to decide whether threads pay.
  void run(Index count, double work_per_item, const ChunkBody& body) const;

  static Index chunk_count(Index count);
  static Index chunk_begin(Index count, Index chunk);

 private:
  void run_on_threads(Index chunks, const std::function<void(Index)>& run_chunk,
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
    if (!progress_)
      return;
    const auto now = std::chrono::steady_clock::now();
    if (done < chunks_ && now - last_ < std::chrono::milliseconds(250))
      return;
    last_ = now;
    progress_(static_cast<double>(done) / static_cast<double>(chunks_));
  }

 private:
  const Executor::Progress& progress_;
  Index chunks_;
  std::chrono::steady_clock::time_point last_;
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
  // Worker threads see an interrupt that the waiting main thread noticed,
  // and a failed progress report.
  std::atomic<bool> stop(false);
  auto run_chunk = [&](Index chunk, bool on_worker) {
    if (!failures.wanted(chunk) ||
        (on_worker && (stop.load() || RcppThread::isInterrupted())))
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
    run_on_threads(
        chunks, [&](Index chunk) { run_chunk(chunk, true); }, &report, &stop);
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
    Index chunks, const std::function<void(Index)>& run_chunk,
    ProgressReport* report, std::atomic<bool>* stop) const {
  // The pool lives for the session, so that a loop pays no thread start-up:
  // iterative methods run many short ones. At most `threads` tasks take
  // chunks from a shared counter, which bounds the threads used.
  RcppThread::ThreadPool& pool = RcppThread::ThreadPool::globalInstance();
  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<Index> next(0);
  Index finished = 0;  // chunks, for the progress report
  Index ended = 0;     // tasks: the locals here outlive every one of them
  const Index tasks = std::min<Index>(threads_, chunks);
  for (Index task = 0; task < tasks; ++task) {
    pool.push([&] {
      for (Index chunk = next++; chunk < chunks; chunk = next++) {
        run_chunk(chunk);
        std::lock_guard<std::mutex> lock(mutex);
        ++finished;
      }
      // The task's last touch of this frame: the waiting thread returns
      // only once it holds the mutex again, after this unlock.
      std::lock_guard<std::mutex> lock(mutex);
      if (++ended == tasks)
        changed.notify_one();
    });
  }
  // Wait on this (R's) thread, which alone may ask R for interrupts and
  // report progress; it wakes only when the tasks have ended or to poll (a
  // wake-up per chunk would take a core from the workers). After an
  // interrupt the workers skip their remaining chunks; once the running
  // ones have ended, the interrupt is raised.
  //
  // The progress function runs R code, which may fail (an error in a
  // handler, a condition that unwinds the stack): its exception must not
  // leave this frame while tasks still use it. It stops the remaining
  // chunks like an interrupt and is rethrown once every task has ended.
  bool interrupted = false;
  std::exception_ptr progress_failure;
  for (;;) {
    Index done = 0;
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait_for(lock, std::chrono::milliseconds(100),
                       [&] { return ended == tasks; });
      if (ended == tasks)
        break;
      done = finished;
    }
    interrupted = interrupted || RcppThread::isInterrupted();
    if (!interrupted && !progress_failure) {
      try {
        report->update(done);
      } catch (...) {
        progress_failure = std::current_exception();
        stop->store(true);
      }
    }
  }
  if (progress_failure)
    std::rethrow_exception(progress_failure);
  if (interrupted)
    RcppThread::checkUserInterrupt();
  report->update(chunks);  // every task has ended: no frame is shared now
}

}  // namespace velmora

#endif  // VELMORA_EXECUTOR_H
