// mirvo-standin: the stand-in WeChat web service and customer-service
// platform on loopback, for trying the robot out and for developing against.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "standin/standin.h"

namespace {

const char kUsage[] =
    "usage: mirvo-standin [options]\n"
    "  --demo                  confirm the login by itself and let scripted contacts talk\n"
    "  --scenario NAME         basic (default), demo or full (5,000 friends, 500 groups of 510)\n"
    "  --write-settings FILE   also write the settings.ini text to FILE (FILE.i for account i)\n"
    "  --accounts N            N separate accounts on the same ports (default 1)\n"
    "  --wechat-port N         HTTPS/HTTP port of every WeChat host (default: a free port)\n"
    "  --platform-port N       HTTP/WebSocket port of the platform (default: a free port)\n"
    "  --control-port N        port of the control API (default: a free port; -1: none)\n"
    "  --state-dir DIR         where ca.pem and settings.ini go (default: a new /tmp folder)\n"
    "  --api-host ROLE         host the confirmation names: primary, secondary, international\n"
    "  --manual-login          wait for /login/scan and /login/confirm on the control API\n"
    "  --scan-after MS         scan this long after the QR code is fetched (default 3000)\n"
    "  --confirm-after MS      confirm this long after the scan (default 2000)\n"
    "  --login-hold MS         how long a login poll is held open (default 25000)\n"
    "  --synccheck-hold MS     how long a synccheck is held open (default 25000)\n"
    "  --site NAME --account NAME --password TEXT --site-id DIGITS   platform sign-in values\n";

// Accepts a whole decimal number from -1 to 10000000 and leaves out alone otherwise. strtol has to
// stop at the terminator, so "80x" is refused. A number too big for long comes back clamped to the
// end of its range and fails the bounds check, so the cast to int cannot overflow. -1 is let
// through because --control-port uses it for none.
bool int_arg(const char* text, int& out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (!end || *end != '\0' || v < -1 || v > 10000000) return false;
  out = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace mirvo::standin;
  Options opt;
  // These three are set to agree with the defaults kUsage prints; the other options keep what
  // Options gives them.
  opt.control_port = 0;
  opt.scan_after_ms = 3000;
  opt.confirm_after_ms = 2000;
  std::string scenario = "basic", settings_out;
  bool password_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the argument after the option and moves i onto it, so the loop's own ++i carries on
    // behind the value.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::cerr << a << " needs a value\n" << kUsage;
        std::exit(2);
      }
      return argv[++i];
    };
    auto number = [&](int& out) {
      const char* v = value();
      if (!int_arg(v, out)) {
        std::cerr << a << ": not a number: " << v << "\n";
        std::exit(2);
      }
    };
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (a == "--demo") {
      opt.demo = true;
      // Options act in the order given: "--scenario full --demo" keeps full, while "--scenario
      // basic --demo" ends as demo, since an explicit basic looks the same as the default.
      if (scenario == "basic") scenario = "demo";
    } else if (a == "--scenario") {
      scenario = value();
    } else if (a == "--write-settings") {
      settings_out = value();
    } else if (a == "--accounts") {
      number(opt.accounts);
      // number() lets -1 to 10000000 through, so this option needs a narrower range of its own.
      if (opt.accounts < 1 || opt.accounts > 5000) {
        std::cerr << "--accounts: 1 to 5000\n";
        return 2;
      }
    } else if (a == "--wechat-port") {
      number(opt.wechat_port);
    } else if (a == "--platform-port") {
      number(opt.platform_port);
    } else if (a == "--control-port") {
      number(opt.control_port);
    } else if (a == "--state-dir") {
      opt.state_dir = value();
    } else if (a == "--api-host") {
      std::string r = value();
      opt.api_host_role = r == "secondary" ? 1 : r == "international" ? 2 : 0;
      // Role 0 means primary and is also what an unknown name falls to; comparing the name itself
      // tells the two apart.
      if (r != "primary" && opt.api_host_role == 0) {
        std::cerr << "--api-host: primary, secondary or international\n";
        return 2;
      }
    } else if (a == "--manual-login") {
      // A --scan-after or --confirm-after further along the command line replaces its -1.
      opt.scan_after_ms = opt.confirm_after_ms = -1;
    } else if (a == "--scan-after") {
      number(opt.scan_after_ms);
    } else if (a == "--confirm-after") {
      number(opt.confirm_after_ms);
    } else if (a == "--login-hold") {
      number(opt.login_hold_ms);
    } else if (a == "--synccheck-hold") {
      number(opt.synccheck_hold_ms);
    } else if (a == "--site") {
      opt.site_name = value();
    } else if (a == "--account") {
      opt.account = value();
    } else if (a == "--password") {
      opt.password = value();
      password_given = true;
    } else if (a == "--site-id") {
      opt.site_id = value();
    } else {
      std::cerr << "unknown option " << a << "\n" << kUsage;
      return 2;
    }
  }
  Scenario sc;
  // Looked at after the loop, because --demo may still change the name.
  if (scenario == "basic")
    sc = Scenario::basic();
  else if (scenario == "demo")
    sc = Scenario::demo();
  else if (scenario == "full")
    sc = Scenario::full_capacity();
  else {
    std::cerr << "--scenario: basic, demo or full\n";
    return 2;
  }

  // Block the stop signals before any thread starts, so only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Threads inherit the mask of the thread that creates them, so this has to stay above start();
  // in a thread without it a signal could end the process before stop() runs.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  Standin standin(opt, std::move(sc));
  std::string error;
  if (!standin.start(&error)) {
    std::cerr << "mirvo-standin: " << error << "\n";
    return 1;
  }
  // Past --help, stdout carries nothing but the settings text and can be redirected into a file;
  // the notes for the user go to stderr.
  std::cout << standin.settings_ini() << std::flush;
  // With several accounts, account i's settings (its own login host) go to FILE.i.
  for (int i = 1; !settings_out.empty() && i <= standin.accounts(); ++i) {
    // With three accounts and the name s.ini this writes s.ini.1, s.ini.2 and s.ini.3; a lone
    // account gets s.ini itself.
    const std::string file =
        standin.accounts() > 1 ? settings_out + "." + std::to_string(i) : settings_out;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << standin.account(i).settings_ini();
    // A failed open leaves the stream in a failed state too, so this one test covers it.
    if (!out) {
      std::cerr << "mirvo-standin: cannot write " << file << "\n";
      return 1;
    }
  }
  std::cerr << "mirvo-standin: WeChat on port " << standin.wechat_port() << ", platform on "
            << standin.chat_host();
  if (standin.control_port() >= 0)
    std::cerr << ", control API on http://127.0.0.1:" << standin.control_port();
  // A password given on the command line is the user's own: it is not echoed.
  const Options& first = standin.options();
  std::cerr << "\n  sign in with site \"" << first.site_name << "\", account \"" << first.account
            << "\", password "
            << (password_given ? std::string("(as given)") : "\"" + opt.password + "\"");
  if (standin.accounts() > 1)
    std::cerr << "\n  " << standin.accounts() << " accounts: account i signs in with site \""
              << opt.site_name << "i\", account \"" << opt.account << "i\" and the settings "
              << (settings_out.empty() ? "from the control API's /accounts/i/settings.ini"
                                       : "in " + settings_out + ".i");
  std::cerr << "; state in " << standin.state_dir() << "\n  Ctrl+C stops.\n" << std::flush;
  int sig = 0;
  // A signal that came during start-up is still pending, because it is blocked, and makes sigwait
  // return at once.
  sigwait(&stop_signals, &sig);
  standin.stop();
  return 0;
}
