// Letting the controller rest once the main window is gone: its search
// models released, and, when it has no pending work, a quiesce. Each call
// blocks for its requests and says what happened only in debug lines; the
// callers run them as tasks.
#pragma once

namespace rovuvirod::desktop {
class ControllerLink;
}

namespace rovuvirod::desktop::ipc {

class ControllerRest {
 public:
  explicit ControllerRest(const ControllerLink& link) : link_(link) {}
  void unload_search_models() const;
  void quiesce_if_idle() const;

 private:
  const ControllerLink& link_;
};

}  // namespace rovuvirod::desktop::ipc
