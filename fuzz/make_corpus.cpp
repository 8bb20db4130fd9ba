// Writes the fuzz targets' seed corpora from what the stand-ins really answer:
// the headless robot runs one busy session against them (login, contacts,
// friend and group traffic, contact changes, a group rebuild, picture and
// voice answers), and every answer body, platform frame and file it read or
// wrote is saved under the target that parses it.
//   mirvo-fuzz-corpus <corpus folder>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "automation/chat_records.h"
#include "core/app_state.h"
#include "core/config_files.h"
#include "core/profile.h"
#include "core/text_util.h"
#include "tests/e2e/harness.h"

namespace {

using namespace mirvo;
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Seeds stay small: a larger answer adds little a mutation of a small one lacks.
constexpr std::size_t kSeedMax = 64 * 1024;

class Corpus {
 public:
  explicit Corpus(fs::path root) : root_(std::move(root)) {}
  void add(const std::string& target, const std::string& bytes) {
    if (bytes.empty() || bytes.size() > kSeedMax) return;
    // Long polls repeat one answer with new values: two of a kind are enough.
    if (++kinds_[target + bytes.substr(0, 40)] > 2) return;
    fs::create_directories(root_ / target);
    std::ofstream(root_ / target / md5_hex(bytes), std::ios::binary) << bytes;
    ++counts_[target];
  }
  void report() const {
    for (const auto& [target, n] : counts_) std::cout << target << ": " << n << " seeds\n";
  }

 private:
  fs::path root_;
  std::map<std::string, int> counts_, kinds_;
};

// The target that parses the answer of a request path.
std::string target_of(const std::string& target) {
  for (const char* p : {"/jslogin", "/login?", "webwxnewloginpage", "synccheck"})
    if (target.find(p) != std::string::npos) return "login_answers_fuzz";
  if (target.find("webwxsync") != std::string::npos) return "sync_answer_fuzz";
  for (const char* p : {"webwxinit", "webwxgetcontact", "webwxbatchgetcontact"})
    if (target.find(p) != std::string::npos) return "contact_answers_fuzz";
  for (const char* p : {"/public/wkauth", "/public/jointauth"})
    if (target.find(p) != std::string::npos) return "platform_answers_fuzz";
  return {};
}

void write_config_ini() {
  auto put = [](std::u16string_view section, std::u16string_view key, std::u16string_view value) {
    profile_write(kConfigIni, A(section), A(key), A(value));
  };
  put(u"监听规则", u"总数", u"1");
  put(u"监听规则", u"规则0", u"张三[;][=>]小王[;]客户一群[;]");
  put(u"群发任务", u"总数", u"1");
  put(u"群发任务", u"任务0", u"[$10- 0- 0$][$今晚八点直播$][$张三[;]客户一群[;]$]");
  put(u"红包通知", u"通知规则", u"客户一群[:]王五[;]老王[;]");
  put(u"其他设置", u"欢迎词", u"1");
  put(u"其他设置", u"好友欢迎词", u"%$，欢迎光临本店");
  put(u"其他设置", u"只回复@", u"0");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: mirvo-fuzz-corpus <corpus folder>\n";
    return 2;
  }
  const fs::path root = fs::absolute(argv[1]);
  char tmpl[] = "/tmp/mirvo-corpus-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  fs::current_path(dir);
  AppState& s = reset_app();
  s.clock = std::make_shared<e2e::ScaledClock>(20, 1700000000);
  s.settings.program_dir = dir;
  s.settings.download_dir = dir + "/downloads";
  apply_settings_to_process();
  write_config_ini();

  e2e::RobotHarness h;
  std::string error;
  if (!h.start(&error)) {
    std::cerr << "stand-in: " << error << "\n";
    return 1;
  }
  app().settings.session_keep = true;
  standin::Standin& st = h.standin();
  cli::Options o;
  o.headless = true;
  o.reply_all = true;
  h.start_robot(o);
  if (!h.wait_running(30000)) {
    std::cerr << "the robot did not start\n";
    return 1;
  }
  Corpus corpus(root);
  // The fuzz target configures the API host without the stand-in's port.
  std::string session = slurp(dir + "/session_0.json");
  if (std::size_t at = session.find(st.api_host()); at != std::string::npos)
    session.replace(at, st.api_host().size(), "wx.localhost");
  corpus.add("settings_files_fuzz", session);

  const std::string zhang = h.user_name("张三"), group = h.user_name("客户一群");
  const std::string wu = h.user_name("王五");
  st.inject_text(zhang,
                 "你好，订单 #42 的\"发货\"时间？路径 C:\\tmp 🙂 é°© 運誠");
  st.inject_group_text(group, wu, "请问客服在吗", /*mention_self=*/true);
  st.inject_group_text(group, wu, "大家好");
  st.inject_image(zhang);
  st.inject_voice(group, wu);
  st.inject_system_notice(group, "收到红包，请在手机上查看");
  st.inject_text(zhang, "图片");
  st.inject_text(zhang, "语音");
  st.inject_text(zhang, "停止");
  const std::string newcomer = st.add_friend("新朋友");
  st.add_group_member(group, {standin::person_name("新成员"), "新成员", "小新"});
  st.rename(zhang, "张三丰");
  st.inject_status_notify();
  st.remove_contact(newcomer);
  st.wait_for([&] { return st.frames_sent().size() >= 5; }, 30000);
  st.push_frame("{\"o_type\":\"message\",\"message_type\":1,\"visitor\":\"" + zhang +
                "\",\"content\":\"带\\\"引号\\\"和\\\\反斜杠\\n\"}");
  st.wait_for([&] { return st.sent_texts().size() >= 6; }, 30000);
  h.stop_robot();

  for (const standin::RecordedRequest& r : st.requests())
    if (std::string t = target_of(r.target); !t.empty()) corpus.add(t, r.answer);
  for (const std::string& f : st.frames_sent()) corpus.add("platform_answers_fuzz", f);
  std::string settings = st.settings_ini();
  corpus.add("settings_files_fuzz", settings);
  corpus.add("settings_files_fuzz", slurp(app().config_txt_path));
  corpus.add("config_ini_fuzz", slurp(kConfigIni));
  if (auto values = st.session())
    for (const auto& e : fs::directory_iterator(chat_record_folder(values->wxuin)))
      corpus.add("chat_record_fuzz", slurp(e.path()));
  h.shutdown();
  corpus.report();
  fs::current_path(root);
  fs::remove_all(dir);
  return 0;
}
