#pragma once

// The async core. Include this header to write a flow.
//
// Two layers, one notion of cancellation (std::stop_token; a cancelled wait throws
// CancellationError):
//
// Blocking layer, for threads (workers, pipe I/O, stores, downloads):
//   sleepFor / sleepUntil / waitUntil  cancellable waits with a deadline   (CancellableWait.hpp)
//   SerialQueue                         one thread, jobs in order           (SerialQueue.hpp)
//   Continuation<T>::wait               a one-shot completion, blocking     (Continuation.hpp)
//   BoundedAsyncOperation::run(seconds, token, fn)                          (BoundedAsyncOperation.hpp)
//
// Coroutine layer, for main-thread flows:
//   Task<T>          lazy coroutine, shared result, own stop source         (Task.hpp)
//   Executor         where tasks resume: MainExecutor (a GLib main context) in the application,
//                    ManualExecutor in tests
//   spawn(ex, task)  starts a task on the executor's next turn, never inline
//   offload(fn)      blocking fn on a pool thread, then back on the caller's executor (Offload.hpp)
//   sleep(timers, s) cancellable sleep on a TimerService: SystemTimerService (uptime or
//                    continuous clock) or ManualTimerService in tests      (Sleep.hpp)
//   co_await currentStopToken() / currentExecutor() / checkCancellation()
//   co_await continuation, co_await BoundedAsyncOperation::run(seconds, fn)
//
// How the words of the design map onto this:
// - "task": a Task<T>. An unstructured task ("start a new task") is spawn(executor, task); an
//   async function call is a Task<T> the caller co_awaits, which starts it on the caller's executor
//   and forwards the caller's cancellation to it. A task runs on the executor it was started on;
//   it moves to a thread only through offload.
// - "actor": on the main thread, an object whose methods are tasks on the MainExecutor (one thread,
//   so no locks, but state may change at every co_await: re-read generation or session after each
//   one). Off the main thread, a class whose state sits behind a mutex never held across a wait or
//   a callback; one that must run one operation at a time owns a SerialQueue.
// - "main thread": the MainExecutor on GLib's default main context. Every resumption of a task
//   started there happens there, also after offload, sleep and continuations.
// - "continuation": a Continuation<T>: finished once by resume(value) or fail(error), later
//   attempts are ignored; the waiter resumes on its own executor.
// - "cancellation handler": the stop token. Awaiting a Continuation (and so sleep and
//   BoundedAsyncOperation) registers one that fails the wait with CancellationError; elsewhere use
//   std::stop_callback on `co_await currentStopToken()`, or checkCancellation() at safe points.
// - "cancel a task": task.cancel(), which requests stop on the task's own source; the task ends
//   when its body honours it.
//
// g++ 12: keep each co_await a whole statement (`T v = co_await x;` or `co_await x;`), never
// inside a larger expression or a condition. Never write a lambda expression or a braced
// temporary inside the co_await operand: g++ 12 destroys such a temporary twice. Name it first:
//     auto work = [payload] { return encode(payload); };
//     std::string line = co_await offload(std::move(work));
// Calls that return a Task or an awaiter (`co_await sleep(timers, 0.5)`) are fine.

#include "Base/Async/BoundedAsyncOperation.hpp"
#include "Base/Async/CancellableWait.hpp"
#include "Base/Async/Continuation.hpp"
#include "Base/Async/Executor.hpp"
#include "Base/Async/MainExecutor.hpp"
#include "Base/Async/Offload.hpp"
#include "Base/Async/SerialQueue.hpp"
#include "Base/Async/Sleep.hpp"
#include "Base/Async/SystemTimerService.hpp"
#include "Base/Async/Task.hpp"
#include "Base/Async/TimerService.hpp"
#include "Base/CancellationError.hpp"
