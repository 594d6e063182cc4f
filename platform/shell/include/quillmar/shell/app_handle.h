#pragma once
// The application handle that commands and hooks receive: the host (windows, events),
// the runtime, the managed state and the store files.
// Thread safety: all methods from any thread.

#include <string>

#include "quillmar/shell/host.h"
#include "quillmar/shell/runtime.h"
#include "quillmar/shell/state_registry.h"
#include "quillmar/shell/store_file.h"

namespace quillmar::shell {

class AppHandle final {
 public:
  AppHandle(Host& host, Runtime& runtime, StateRegistry& states, std::string data_dir)
      : host_(host), runtime_(runtime), states_(states), data_dir_(data_dir), stores_(std::move(data_dir)) {}
  AppHandle(const AppHandle&) = delete;
  AppHandle& operator=(const AppHandle&) = delete;

  Host& host() { return host_; }
  Runtime& runtime() { return runtime_; }
  StateRegistry& states() { return states_; }
  template <class T>
  T& state() {
    return states_.get<T>();
  }
  StoreFiles& stores() { return stores_; }
  // The application data folder (store files, rescue copies, the operation log).
  const std::string& data_dir() const { return data_dir_; }

  void emit_to(const std::string& label, const std::string& event, const std::string& payload_json) {
    host_.emit(event, label, payload_json);
  }
  void emit_all(const std::string& event, const std::string& payload_json) { host_.emit(event, "*", payload_json); }

 private:
  Host& host_;
  Runtime& runtime_;
  StateRegistry& states_;
  std::string data_dir_;
  StoreFiles stores_;
};

}  // namespace quillmar::shell
