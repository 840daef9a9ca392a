// A test with the test server and a console host on the invented desktop as its own process,
// for script runs in this process against it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/options.hpp"
#include "desktop/script_runner.hpp"
#include "desktop/script_viewer.hpp"
#include "tests/script/console_host.hpp"
#include "tests/script/transcript_figures.hpp"
#include "tests/support/child.hpp"
#include "tests/support/link_server.hpp"

namespace tarvix::testing {

class InventedHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)trusted_test_certificates();
    TestServer::Options so;
    so.tokens = {"t-tecnico"};
    server_.emplace(so);
    std::filesystem::create_directories(dir_ / "equipo");
    std::filesystem::create_directories(dir_ / "visor");
    host_ = start_host(host_options(), "host.err");
    const auto id = wait_host_number(dir_ / "host.err");
    ASSERT_TRUE(id) << read_file(dir_ / "host.err");
    id_ = *id;
    std::ofstream(dir_ / "testigo") << "t-tecnico\n";
  }

  // What the host is started with besides the invented desktop that lets everyone in.
  virtual std::vector<std::string> host_options() const { return {}; }

  // The console host on the invented desktop, its log in `err`; `ask` leaves out --aceptar.
  Child start_host(const std::vector<std::string>& extra, const std::string& err,
                   bool ask = false) {
    Child::Options o;
    o.stderr_file = dir_ / err;
    o.stdout_file = dir_ / "host.out";
    // The invented restart seals its list with this computer's key, kept here.
    o.env["ProgramData"] = (dir_ / "maquina").string();
    std::vector<std::string> argv = invented_host_argv(dir_.path(), server_->url(), *server_);
    if (ask) std::erase(argv, "--aceptar");
    argv.insert(argv.end(), {"--carpeta-archivos", (dir_ / "recibidos").string()});
    argv.insert(argv.end(), extra.begin(), extra.end());
    return Child(argv, o);
  }

  // The technician's options towards this host.
  desktop::Options viewer_options() const {
    desktop::Options options;
    options.server_url = server_->url();
    options.token_file = dir_ / "testigo";
    options.data_dir = dir_ / "visor";
    options.files_dir = dir_ / "visor" / "recibidos";
    return options;
  }

  // Runs the script; the transcript also goes to the test's output.
  std::pair<desktop::StepResult, std::string> run(const desktop::Options& options,
                                                  const std::string& script) {
    { std::ofstream(dir_ / "guion.txt") << script; }
    ::testing::internal::CaptureStdout();
    auto outcome = desktop::run_script(options, id_, dir_ / "visor", dir_ / "guion.txt");
    std::string transcript = ::testing::internal::GetCapturedStdout();
    std::cout << transcript;
    if (!outcome)
      std::cout << "tarvix: " << outcome.error() << "\n" << read_file(dir_ / "host.err");
    return {outcome, transcript};
  }
  // The same with the technician's usual options, followed by the transcript's figures.
  std::pair<desktop::StepResult, std::string> run(const std::string& script) {
    auto ran = run(viewer_options(), script);
    std::cout << transcript_figures(ran.second);
    return ran;
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string host_log() const { return read_file(dir_ / "host.err"); }

  TempDir dir_;
  std::optional<TestServer> server_;
  Child host_;
  std::uint32_t id_ = 0;
};

}  // namespace tarvix::testing
