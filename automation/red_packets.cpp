#include "automation/red_packets.h"

#include <algorithm>
#include <vector>

#include "automation/outbox.h"
#include "automation/rule_text.h"
#include "core/app_state.h"
#include "core/events.h"
#include "core/profile.h"
#include "core/text_util.h"
#include "wechat/tables.h"

namespace mirvo {

namespace {

const std::string& section() {
  static const std::string s = A(u"红包通知");
  return s;
}
const std::string& rules_key() {
  static const std::string s = A(u"通知规则");
  return s;
}

struct Notice {
  std::string to;
  std::u16string kind;
  std::string text;
};

std::string format_notice(std::u16string_view pattern, std::string_view a, std::string_view b) {
  std::string out = A(pattern);
  std::size_t at = out.find("%s");
  if (at != std::string::npos) out.replace(at, 2, a);
  // The second search starts after the inserted text, so a "%s" inside the first name is not
  // filled in by mistake.
  at = out.find("%s", at == std::string::npos ? out.size() : at + a.size());
  if (at != std::string::npos) out.replace(at, 2, b);
  return out;
}

}  // namespace

std::string strip_tags(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '<') {
      std::size_t close = text.find('>', i);
      if (close == std::string_view::npos) break;
      i = close + 1;
      continue;
    }
    // A byte from 0x80 up is taken with its successor so the cap cannot split the pair: after 998
    // bytes a pair would make 1000, and the text ends there.
    std::size_t n = (c >= 0x80 && i + 1 < text.size()) ? 2 : 1;
    if (out.size() + n > kStripTagsMax) break;
    out.append(text.substr(i, n));
    i += n;
  }
  return out.empty() ? std::string("empty") : out;
}

void apply_redpacket_rules(std::string_view rules) {
  std::vector<GroupItem> items;
  for (const auto& item : split_items(rules, kItemEnd, SIZE_MAX, kRedPacketItemMax)) {
    if (item.find(kMemberSep) != std::string::npos) {
      items.push_back(split_group_item(item, kRedPacketMemberMax));
    }
  }
  wechat::RecordsReadLock lock;
  for (auto& g : wechat::wx().groups) {
    for (const auto& item : items) {
      // The search goes on after a match, so every group sharing the NickName is enabled.
      if (!(g.NickName == item.group)) continue;
      g.redpacket_enabled = 1;
      for (auto& m : g.members) {
        if (std::find(item.members.begin(), item.members.end(), m.NickName()) !=
            item.members.end()) {
          m.redpacket_notify = 1;
        }
      }
    }
  }
}

std::string build_redpacket_rules() {
  std::string text;
  wechat::RecordsReadLock lock;
  for (const auto& g : wechat::wx().groups) {
    // A group with no member flagged is written as its bare name, an item that
    // apply_redpacket_rules passes over.
    if (!g.redpacket_enabled) continue;
    text += g.NickName.str();
    for (const auto& m : g.members) {
      if (m.redpacket_notify) text += std::string(kMemberSep) + std::string(m.NickName());
    }
    text += kItemEnd;
  }
  return text;
}

std::vector<int> redpacket_member_rows(int group) {
  std::vector<int> rows;
  wechat::RecordsReadLock lock;
  auto& w = wechat::wx();
  if (group < 0 || group >= static_cast<int>(w.groups.size())) return rows;
  const auto& members = w.groups[group].members;
  for (std::size_t i = 0; i < members.size() && rows.size() < kRedPacketMemberRows; ++i) {
    // The rows are indexes into the group's members, not into the friends table, and hold only
    // while that member list is unchanged.
    if (wechat::find_friend(members[i].UserName()) >= 0) rows.push_back(static_cast<int>(i));
  }
  return rows;
}

bool load_redpacket_rules() {
  std::string text = profile_read(kConfigIni, section(), rules_key(), kMissing);
  // The marker doubles as the default value, so getting it back means there is no stored rule.
  if (text == kMissing) return false;
  apply_redpacket_rules(text);
  return true;
}

bool save_redpacket_rules() {
  return profile_write(kConfigIni, section(), rules_key(), build_redpacket_rules());
}

void notify_red_packet(std::string_view content, std::string_view sender) {
  if (content.find(A(u"红包")) == std::string_view::npos) return;
  // Collected first: the sends are network calls and must not hold the tables.
  std::vector<Notice> notices;
  {
    const std::shared_ptr<const wechat::LiveSession> session = wechat::live_session();
    wechat::RecordsReadLock lock;
    auto& w = wechat::wx();
    for (const auto& g : w.groups) {
      if (!(g.UserName == sender) || !g.redpacket_enabled) continue;
      for (const auto& m : g.members) {
        if (!m.redpacket_notify) continue;
        notices.push_back(
            {g.UserName.str(), u"group",
             format_notice(u"我已通过[Mirvo微信机器人]通知群里的好友%s,本群正在发红包！",
                           m.NickName(), {})});
        notices.push_back(
            {std::string(m.UserName()), u"friend",
             format_notice(u"%s通知您%s群里正在发红包！", session->own.NickName, g.NickName)});
      }
    }
  }
  auto box = outbox();
  for (const auto& n : notices) {
    box->send_text(ansi_to_wide(n.to), n.kind, ansi_to_wide(strip_tags(n.text)));
    emit_event(Event::RedPacket, n.to + " " + ansi_to_utf8(strip_tags(n.text)));
  }
}

}  // namespace mirvo
