#include "quillmar/headless/headless_host.h"

#include <fmt/core.h>

#include "quillmar/platform/opener.h"
#include "quillmar/records/base64.h"
#include "quillmar/records/json.h"

namespace quillmar::headless {

HeadlessHost::HeadlessHost(std::istream& in, std::ostream& out) : in_(in), out_(out) { windows_.insert("main"); }

HeadlessHost::~HeadlessHost() = default;

void HeadlessHost::write_line(const std::string& line) {
  std::lock_guard l(out_mu_);
  out_ << line << '\n';
  out_.flush();
}

void HeadlessHost::run(const Callbacks& cb) {
  std::thread reader([this, &cb] {
    std::string line;
    while (std::getline(in_, line)) {
      run_on_main([this, &cb, line] { handle_line(line, cb); });
    }
    // End of input: once every call has answered, stop the loop.
    run_on_main([this, &cb] {
      std::thread([this, &cb] {
        if (cb.wait_idle) cb.wait_idle();
        loop_.quit();
      }).detach();
    });
  });
  loop_.run();
  reader.join();
}

void HeadlessHost::handle_line(const std::string& line, const Callbacks& cb) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return;  // blank lines are ignored
  auto reject = [this](const std::string& reason) { write_line("{\"id\":null,\"err\":" + json::dump("headless: " + reason) + "}"); };
  auto parsed = json::parse(line);
  if (!parsed.ok()) return reject(parsed.status().message());
  const Json& v = *parsed;
  if (!v.is_object()) return reject("a line must hold a JSON object");
  std::string window = "main";
  if (auto w = v.find("window"); w != v.end() && !w->is_null()) {
    if (!w->is_string()) return reject("\"window\" must be a string");
    window = w->get<std::string>();
  }
  if (auto h = v.find("hook"); h != v.end()) {
    if (!h->is_string()) return reject("\"hook\" must be a string");
    std::string hook = h->get<std::string>();
    if (hook == "page_load") {
      {
        std::lock_guard l(mu_);
        windows_.insert(window);
      }
      if (cb.on_page_load) cb.on_page_load(window);
    } else if (hook == "window_destroyed") {
      {
        std::lock_guard l(mu_);
        windows_.erase(window);
      }
      if (cb.on_window_destroyed) cb.on_window_destroyed(window);
    } else if (hook == "second_instance") {
      if (cb.on_second_instance) cb.on_second_instance();
    } else {
      return reject("unknown hook " + hook);
    }
    return;
  }
  auto id_it = v.find("id");
  if (id_it == v.end() || !(id_it->is_number_integer() || id_it->is_string())) {
    return reject("a call needs an \"id\" that is a number or a string");
  }
  auto cmd_it = v.find("cmd");
  if (cmd_it == v.end() || !cmd_it->is_string()) return reject("a call needs a \"cmd\" string");
  shell::CommandMessage msg;
  msg.name = cmd_it->get<std::string>();
  msg.window = window;
  if (auto b = v.find("bytes"); b != v.end()) {
    if (!b->is_string()) return reject("\"bytes\" must be a base64 string");
    auto bytes = decode_base64(b->get_ref<const std::string&>());
    if (!bytes.ok()) return reject("\"bytes\" is not valid base64");
    msg.bytes = std::string(bytes->begin(), bytes->end());
  } else if (auto a = v.find("args"); a != v.end() && !a->is_null()) {
    msg.args = *a;
  }
  {
    std::lock_guard l(mu_);
    windows_.insert(window);
  }
  std::string id_text = json::dump(*id_it);
  msg.respond = [this, id_text](bool ok, const std::string& text) {
    if (ok) write_line("{\"id\":" + id_text + ",\"ok\":" + text + "}");
    else write_line("{\"id\":" + id_text + ",\"err\":" + json::dump(text) + "}");
  };
  cb.on_command(std::move(msg));
}

std::vector<std::string> HeadlessHost::window_labels() const {
  std::lock_guard l(mu_);
  return {windows_.begin(), windows_.end()};
}

bool HeadlessHost::has_window(const std::string& label) const {
  std::lock_guard l(mu_);
  return windows_.count(label) != 0;
}

Status HeadlessHost::require_window(const std::string& label) const {
  if (!has_window(label)) return Status::NotFound("window not found: " + label);
  return Status::Ok();
}

Status HeadlessHost::create_window(const shell::WindowOptions& options) {
  std::lock_guard l(mu_);
  if (!windows_.insert(options.label).second) return Status::AlreadyExists("a window labelled " + options.label + " already exists");
  return Status::Ok();
}

Status HeadlessHost::close_window(const std::string& label) {
  std::lock_guard l(mu_);
  if (windows_.erase(label) == 0) return Status::NotFound("window not found: " + label);
  return Status::Ok();
}

Status HeadlessHost::show_window(const std::string& label) { return require_window(label); }
Status HeadlessHost::unminimize_window(const std::string& label) { return require_window(label); }
Status HeadlessHost::focus_window(const std::string& label) { return require_window(label); }
Status HeadlessHost::set_window_theme(const std::string& label, const std::string&) { return require_window(label); }

void HeadlessHost::emit(const std::string& event, const std::string& label, const std::string& payload_json) {
  write_line("{\"event\":" + json::dump(event) + ",\"window\":" + json::dump(label) + ",\"payload\":" +
             (payload_json.empty() ? std::string("null") : payload_json) + "}");
}

void HeadlessHost::run_on_main(std::function<void()> fn) { loop_.post(std::move(fn)); }

bool HeadlessHost::on_main_thread() const { return loop_.on_loop_thread(); }

Status HeadlessHost::open_external(const std::string& target) {
  fmt::print(stderr, "[headless] open {}\n", target);
  return Status::Ok();
}

Result<std::vector<std::string>> HeadlessHost::pick_files(const shell::FileDialogOptions&) {
  return Status::Unavailable("no dialogs in headless mode");
}

Result<bool> HeadlessHost::message_dialog(const std::string& text, bool) {
  fmt::print(stderr, "[headless] dialog: {}\n", text);
  return true;
}

}  // namespace quillmar::headless
