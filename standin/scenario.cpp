#include "core/text_util.h"
#include "standin/standin.h"

namespace mirvo::standin {

std::string person_name(const std::string& seed) { return "@" + md5_hex("person:" + seed); }

std::string group_name(const std::string& seed) {
  return "@@" + md5_hex("group:" + seed) + md5_hex("group2:" + seed);
}

// Group names start with "@@" and would pass the "@" test as well, so they are tested first. A
// name without "@", such as filehelper, stays the same for every account.
std::string account_user_name(const std::string& user_name, int i) {
  const std::string seed = user_name + "#" + std::to_string(i);
  if (user_name.rfind("@@", 0) == 0) return "@@" + md5_hex(seed) + md5_hex(seed + "/2");
  if (user_name.rfind("@", 0) == 0) return "@" + md5_hex(seed);
  return user_name;
}

namespace {

Person person(const std::string& seed, const std::string& nick, int verify_flag = 0) {
  Person p;
  p.user_name = person_name(seed);
  p.nick_name = nick;
  p.verify_flag = verify_flag;
  return p;
}

Member member_of(const Person& p, const std::string& display = "") {
  return Member{p.user_name, p.nick_name, display};
}

std::string numbered(const char* prefix, int i) {
  char buf[16];
  // Pads to four digits, 7 giving 0007. Larger numbers grow longer, and the buffer holds any int.
  std::snprintf(buf, sizeof buf, "%04d", i);
  return prefix + std::string(buf);
}

}  // namespace

Scenario Scenario::basic() {
  Scenario s;
  s.self = person("self", "Mirvo小助手");
  Person zhang = person("zhang", "张三");
  Person li = person("li", "李四<span class=\"emoji emoji1f604\"></span>");
  // This contact and the next share a nickname but not a user name; resolve() gives this one for
  // it, being first in contacts.
  Person wang1 = person("wang1", "小王");
  Person wang2 = person("wang2", "小王");
  Person kim = person("kim", "김민수🙂");
  Person anna = person("anna", "Anna \"A\" O'Neil");
  s.contacts = {zhang, li, wang1, wang2, kim, anna};
  s.contacts.push_back(person("official", "Mirvo服务号", 24));
  // A group's user name listed among the contacts and not in s.groups, so find_person finds it and
  // find_group does not.
  Person saved_group;
  saved_group.user_name = group_name("saved");
  saved_group.nick_name = "通讯录里的群";
  s.contacts.push_back(saved_group);
  Person helper;
  helper.user_name = "filehelper";
  helper.nick_name = "文件传输助手";
  s.contacts.push_back(helper);

  // wu and emoji are group members without being contacts, so find_person gives null for them.
  Person wu = person("wu", "王五");
  Person emoji = person("emoji-member", "<span class=\"emoji emoji1f60a\"></span>小美");
  Group customers{group_name("customers"), "客户一群", {}};
  customers.members = {member_of(zhang), member_of(wu, "老王"), member_of(emoji, "美美"),
                       member_of(wang1), member_of(s.self, "客服")};
  Group tech{group_name("tech"), "技术交流群<span class=\"emoji emoji1f680\"></span>", {}};
  tech.members = {member_of(li), member_of(kim, "민수"), member_of(s.self)};
  Group nameless{group_name("nameless"), "", {}};
  nameless.members = {member_of(zhang), member_of(li), member_of(s.self)};
  s.groups = {customers, tech, nameless};
  return s;
}

Scenario Scenario::full_capacity(int friends, int groups, int members) {
  Scenario s;
  s.self = person("self", "Mirvo小助手");
  s.contacts.reserve(static_cast<std::size_t>(friends) + 2);
  for (int i = 1; i <= friends; ++i)
    s.contacts.push_back(person(numbered("friend-", i), numbered("好友", i)));
  s.contacts.push_back(person("official", "Mirvo服务号", 24));
  s.groups.reserve(static_cast<std::size_t>(groups));
  for (int g = 1; g <= groups; ++g) {
    Group grp{group_name(numbered("group-", g)), numbered("群", g), {}};
    grp.members.reserve(static_cast<std::size_t>(members));
    grp.members.push_back(member_of(s.self));
    for (int k = 1; k < members; ++k) {
      // The first members of each group are friends, the rest strangers.
      if (k <= 10 && k <= friends) {
        // Friend k sits at index k - 1 because the friends were added first; the test against
        // friends keeps the official account behind them out.
        grp.members.push_back(member_of(s.contacts[static_cast<std::size_t>(k - 1)]));
        continue;
      }
      // The group is part of the seed, so strangers in different groups have different user names.
      // Every third member has no group name: member 12 gets an empty one, member 11 one ending in
      // 0011.
      std::string seed = numbered("group-", g) + numbered("-member-", k);
      grp.members.push_back(
          Member{person_name(seed), numbered("成员", k), k % 3 == 0 ? "" : numbered("群名片", k)});
    }
    s.groups.push_back(std::move(grp));
  }
  return s;
}

Scenario Scenario::demo() {
  Scenario s = basic();
  s.self.nick_name = "演示账号";
  // Member entries hold copies of the nickname, so renaming self alone would leave the old name in
  // the groups.
  for (auto& g : s.groups)
    for (auto& m : g.members)
      if (m.user_name == s.self.user_name) m.nick_name = s.self.nick_name;
  return s;
}

// Every user name goes through account_user_name with the same i, so members still match their
// contacts and self afterwards.
Scenario Scenario::for_account(int i) const {
  Scenario s = *this;
  const std::string suffix = "-" + std::to_string(i);
  auto nick = [&](std::string& n) {
    // An empty name stays empty, so the nameless group remains nameless.
    if (!n.empty()) n += suffix;
  };
  // Account 1 keeps the uin; a uin of 1000 becomes 1002 for account 3. stoll throws when uin does
  // not start with a number.
  s.uin = std::to_string(std::stoll(uin) + i - 1);
  s.self.user_name = account_user_name(self.user_name, i);
  nick(s.self.nick_name);
  for (auto& p : s.contacts) {
    p.user_name = account_user_name(p.user_name, i);
    nick(p.nick_name);
  }
  for (auto& g : s.groups) {
    g.user_name = account_user_name(g.user_name, i);
    nick(g.nick_name);
    for (auto& m : g.members) {
      m.user_name = account_user_name(m.user_name, i);
      nick(m.nick_name);
    }
  }
  for (auto& c : s.chat_set_extra) c = account_user_name(c, i);
  return s;
}

const Person* Scenario::find_person(const std::string& user_name) const {
  if (self.user_name == user_name) return &self;
  for (const auto& p : contacts)
    if (p.user_name == user_name) return &p;
  return nullptr;
}

const Group* Scenario::find_group(const std::string& user_name) const {
  for (const auto& g : groups)
    if (g.user_name == user_name) return &g;
  return nullptr;
}

// An exact user name wins over nicknames, and contacts win over groups. The login's own nickname
// is not searched.
std::string Scenario::resolve(const std::string& name) const {
  if (find_person(name) || find_group(name)) return name;
  for (const auto& p : contacts)
    if (p.nick_name == name) return p.user_name;
  for (const auto& g : groups)
    if (g.nick_name == name) return g.user_name;
  return "";
}

}  // namespace mirvo::standin
