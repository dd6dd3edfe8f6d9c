#pragma once

// The async layer: tasks (Task.hpp), executors (Executors.hpp), sleeps on injectable clocks
// (Sleep.hpp), task groups (TaskGroup.hpp) and waits for a task with a deadline (Join.hpp). Asio and
// Beast code runs on the same executors through `asIoExecutor(executor)` and is awaited with
// `useTask` (UseTask.hpp).
//
// Typical component:
//   class Component {
//       std::shared_ptr<SerialExecutor> executor_ = SerialExecutor::make();
//   public:
//       Async<int> operation() {
//           co_await switchTo(executor_);   // serialised with the component's other operations
//           ...                             // state may change at every co_await: re-check it after
//       }
//   };
//   auto task = spawn(executor, component, &Component::operation);   // the task holds `component`
//   task.cancel();
//
// GCC 12 destroys an aggregate or lambda temporary twice when it is built inside a co_await
// expression (`co_await f(PCMBlock{...})`, `co_await g([x] {...})`). Name such values first:
//   PCMBlock block{start, samples};  co_await mailbox.send(std::move(block));
// Temporaries of classes with constructors (std::string, std::vector, ASRSpec) are not affected.

#include "Async/Executors.hpp"
#include "Async/Sleep.hpp"
#include "Async/Task.hpp"
#include "Async/TaskGroup.hpp"
