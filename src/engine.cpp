// The engine of the geometry core: its failure messages, the table of
// metrics, and the executor that runs loops over many matrices on several
// threads (RcppThread, whose pool can be interrupted from R).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>

// Rcpp (here through RcppEigen) must come before any header of R itself,
// which RcppThread includes.
#include <RcppEigen.h>
#include <RcppThread.h>

#include "velmora.h"

namespace velmora {

const char* const kNotPositiveDefinite = "{arg} is not positive definite";
const char* const kPivotUnderflow =
    "{arg} is too close to singular: a pivot of its Cholesky factorisation "
    "underflows the double range (its square is below 2.2e-308)";
const char* const kNoConvergence =
    "the eigendecomposition did not converge for {arg}";
const char* const kExpOverflow =
    "the matrix exponential overflows for {arg}: an eigenvalue of the "
    "exponent exceeds log(.Machine$double.xmax) = 709.78";
const char* const kExpUnderflow =
    "the matrix exponential underflows for {arg}: an eigenvalue of the "
    "exponent is below log(.Machine$double.xmin) = -708.40, so the result "
    "is not positive definite in double precision";
const char* const kNotFinite =
    "the result for {arg} overflows: it has entries beyond the double range";
const char* const kValueOverflow =
    "the value for {arg} overflows: it is beyond the double range (about "
    "1.8e+308)";
const char* const kValueUnderflow =
    "the value for {arg} underflows: it is below the smallest positive double "
    "(about 4.9e-324)";

void fail(const char* message) {
  throw Failure(message);
}

// ---------------------------------------------------------------------------
// The table of metrics: one row per metric, in the order of the R layer.
// ---------------------------------------------------------------------------

namespace {

using MetricRow = const Metric& (*)();

const MetricRow kMetrics[] = {
    affine_invariant_metric,
    log_euclidean_metric,
    bures_wasserstein_metric,
    log_cholesky_metric,
};

}  // namespace

int metric_count() {
  return static_cast<int>(sizeof(kMetrics) / sizeof(kMetrics[0]));
}

const Metric& metric_at(int index) {
  return kMetrics[index]();
}

namespace {

// Set from R's main thread between calls, read during them.
bool use_fixed_size_kernels = true;

}  // namespace

bool fixed_size_kernels() {
  return use_fixed_size_kernels;
}

void set_fixed_size_kernels(bool on) {
  use_fixed_size_kernels = on;
}

// ---------------------------------------------------------------------------
// The executor.
// ---------------------------------------------------------------------------

namespace {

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

}  // namespace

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

Index Executor::chunk_count(Index count) {
  return std::min(count, kMaxChunks);
}

Index Executor::chunk_begin(Index count, Index chunk) {
  // Even shares, the first (count % chunks) one longer.
  const Index chunks = chunk_count(count);
  const Index size = count / chunks;
  const Index longer = count % chunks;
  return chunk * size + std::min(chunk, longer);
}

void Executor::run(Index count, double work_per_item,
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

void Executor::run_on_threads(Index chunks,
                              const std::function<void(Index)>& run_chunk,
                              ProgressReport* report,
                              std::atomic<bool>* stop) const {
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
