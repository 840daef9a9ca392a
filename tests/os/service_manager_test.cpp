/*
 * Turns service configurations into systemd unit texts and checks the lines they contain, the
 * refusal of names and commands that no unit can hold, and the error given to a process started by
 * hand. The text checks need no systemd; where systemd-analyze is present, it also verifies a
 * generated unit.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "os/service_manager.hpp"
#include "tests/support/child.hpp"

namespace tarvix::os {
namespace {

// The description ends in a percent sign so that escaping is exercised outside the command line as
// well.
ServiceConfig config(std::vector<std::string> command) {
  ServiceConfig c;
  c.display_name = "Tarvix";
  c.description = "Escritorio remoto de Tarvix. Deja ver la pantalla de inicio de sesión al 100%";
  c.command = std::move(command);
  c.on_failure = FailureRestart{};
  return c;
}

// What a unit says must be what the arguments are: no blank, quote, specifier or variable in
// an argument may change what runs; and systemd itself accepts the unit.
TEST(ServiceUnit, TheCommandLineIsTheArgumentsAsTheyAre) {
  auto text = service_unit_text("Tarvix", config({"/bin/true", "--servicio", "a b", "di \"hola\"",
                                                  "100%", "$HOME", "c:\\x"}));
  ASSERT_TRUE(text) << text.error().text;
  // Systemd expands % and $ even inside quotes, so both are doubled: "100%" becomes "100%%" and
  // "$HOME" becomes "$$HOME". Quotes and backslashes get a backslash in front. The line ends at
  // both sides of the pattern pin the whole line, so an extra argument would fail too.
  EXPECT_NE(text->find("\nExecStart=\"/bin/true\" \"--servicio\" \"a b\" \"di \\\"hola\\\"\" "
                       "\"100%%\" \"$$HOME\" \"c:\\\\x\"\n"),
            std::string::npos)
      << *text;
  for (auto line : {"\nType=notify\n", "\nRestart=on-failure\n", "\nRestartSec=5000ms\n",
                    "\nStartLimitIntervalSec=0\n", "\nWantedBy=multi-user.target\n",
                    "\nDescription=Escritorio remoto de Tarvix. Deja ver la pantalla de inicio de "
                    "sesión al 100%%\n"})
    EXPECT_NE(text->find(line), std::string::npos) << line;
  EXPECT_EQ(service_unit_name("Tarvix").value_or(""), "tarvix.service");

  // The checks above have already run, so skipping leaves out only systemd's own verdict.
  if (!testing::have_program("systemd-analyze")) GTEST_SKIP() << "no systemd-analyze";
  testing::TempDir dir;
  std::ofstream(dir / "tarvix.service") << *text;
  auto verified = testing::run({"systemd-analyze", "verify", (dir / "tarvix.service").string()});
  EXPECT_EQ(verified.status, 0) << verified.out;
}

TEST(ServiceUnit, WhatNoUnitCanHoldIsRefused) {
  struct Case {
    std::string name;
    std::vector<std::string> command;
  } cases[] = {
      {"Tarvix", {"/bin/true", "dos\nlíneas"}},
      {"Tarvix", {"relativo/tarvix"}},
      {"Tarvix", {}},
      {"../otro", {"/bin/true"}},
      {"", {"/bin/true"}},
  };
  for (auto& c : cases) {
    auto text = service_unit_text(c.name, config(c.command));
    ASSERT_FALSE(text) << c.name;
    EXPECT_EQ(text.error().code, kServiceBadArgument);
  }
  // Neither this folder nor this command could work, so getting the argument error shows that the
  // arguments are judged first.
  ServiceManager manager({.units = "/nonexistent", .systemctl = "/bin/false"});
  EXPECT_EQ(manager.create("Tarvix", config({"/bin/true", "a\rb"})).error().code,
            kServiceBadArgument);
}

TEST(ServiceSide, AProcessStartedByHandIsNotTheService) {
  auto control = ServiceControl::connect("Tarvix", [](std::uint32_t) {});
  ASSERT_FALSE(control);
  EXPECT_EQ(control.error().code, kNotStartedByServiceManager);
  EXPECT_EQ(control.error().text,
            "este proceso no lo ha arrancado el gestor de servicios (0x00000427)");
}

}  // namespace
}  // namespace tarvix::os
