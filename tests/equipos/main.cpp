// tarvix_equipos: the organisation's computers on their own, as the main window's tab shows
// them, fetched from a real server with the token given and again every 10 s.
//   tarvix_equipos --servidor URL --testigo TOKEN [--idioma es|en]
// Prints "conectar: NUMBER" when a computer is chosen, then ends.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/net/api.hpp"
#include "core/channel.hpp"
#include "desktop/gui/context.hpp"
#include "desktop/store.hpp"
#include "desktop/ui/device_list.hpp"
#include "desktop/ui/fonts.hpp"

namespace {

using namespace tarvix;
using namespace tarvix::desktop::ui;
namespace gui = tarvix::desktop::gui;

struct Args {
  std::string server;
  std::string token;
  Language language = Language::Spanish;
};

// Requests run on threads of their own and send their answers through a channel, which logic()
// empties before they reach the list. The threads hold copies and never touch state_, so it needs
// no lock against them.
class ComputersAlone : public gui::App {
 public:
  ComputersAlone(gui::Context& context, Args args)
      : args_(std::move(args)), api_(core::new_api_client(args_.server)) {
    setup_fonts(context);
    auto [tx, rx] = core::make_channel<core::ApiResult<core::Devices>>();
    sender_.emplace(std::move(tx));
    receiver_.emplace(std::move(rx));
  }
  ~ComputersAlone() override {
    // The receiver goes first, so late answers have nowhere to go. The joins are needed because
    // destroying a thread that is still joinable ends the program; closing therefore waits for a
    // request under way.
    receiver_.reset();
    for (auto& job : jobs_) job.join();
  }

  void logic(gui::Context&) override {
    while (auto answer = receiver_->try_recv())
      apply_device_list_result(state_, *answer, desktop::unix_now_secs());
  }

  void ui(gui::Context& context, gui::Ui& root) override {
    auto now = std::chrono::steady_clock::now();
    if (device_list_due(state_, now, true, false, true)) {
      // Marked before the thread starts, or the next frame would find the list still due and ask
      // again.
      mark_device_list_requested(state_, now);
      jobs_.emplace_back(
          [api = api_, token = args_.token, tx = *sender_, repaint = context.repaint_handle()] {
            tx.send(core::api_devices(api, token));
            repaint.request_repaint();
          });
    }
    // With no input there might be no further frame, and the check for a due request runs only
    // when one is drawn.
    context.request_repaint_after(std::chrono::seconds(kDeviceListRefreshSecs));
    const Palette& p = palette_for(root.dark());
    gui::Frame bg;
    bg.fill = p.bg;
    bg.inner = gui::Margins::same(24);
    ComputersListAction action;
    root.frame(bg, true, [&](gui::Ui& ui) {
      action = computers_list_body(ui, state_, text_table(args_.language), p, true, 0);
    });
    if (action.kind == ComputersListAction::Connect && !done_) {
      std::printf("conectar: %u\n", action.number);
      // Output to a pipe is buffered, so this hands the line over at once; done_ keeps later
      // frames from printing it again.
      std::fflush(stdout);
      done_ = true;
      context.send_command(context.root_viewport(), gui::ViewportCommand::close());
    }
  }

 private:
  Args args_;
  core::ApiClient api_;
  DeviceListState state_;
  std::optional<core::Sender<core::ApiResult<core::Devices>>> sender_;
  std::optional<core::Receiver<core::ApiResult<core::Devices>>> receiver_;
  std::vector<std::thread> jobs_;
  bool done_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  Args args;
  // Arguments are read in pairs: a last one without a value is ignored, and so is an unknown key
  // with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i], value = argv[i + 1];
    if (key == "--servidor")
      args.server = value;
    else if (key == "--testigo")
      args.token = value;
    else if (key == "--idioma")
      args.language = value == "en" ? Language::English : Language::Spanish;
  }
  gui::RootViewport root;
  root.title = "equipos";
  root.inner_size = {900, 620};
  auto ran = gui::run_native("equipos", root, [&](gui::Context& context) {
    return std::make_unique<ComputersAlone>(context, args);
  });
  return ran ? 0 : 1;
}
