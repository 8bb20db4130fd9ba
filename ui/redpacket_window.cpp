/*
 * Lets the user pick which friends in which groups are told of red packets. Clicking a group fills
 * the second list with its members, and ticking members there decides whether the group counts as
 * chosen. Each tick goes to the shared rules as it is made; 确定 only writes those rules out.
 */
#include "ui/redpacket_window.h"

#include "automation/red_packets.h"

namespace mirvo::ui {

hongbao_dlg::hongbao_dlg(QWidget* parent)
    : FeatureDialog(parent, QStringLiteral("Mirvo客服助手-红包提醒设置窗口"), redpacket::kWidth,
                    redpacket::kHeight) {
  hide_login_window();
  add_static(0, QStringLiteral("注意：红包通知只能发送给群里的好友，不能发给陌生人"),
             redpacket::kNote);
  groups_ = new CheckList(this, kGroups, redpacket::kGroups, QStringLiteral("群"),
                          redpacket::kColumnWidth);
  members_ = new CheckList(this, kMembers, redpacket::kMembers, QStringLiteral("群成员"));
  QPushButton* ok = add_button(kOk, QStringLiteral("确定"), redpacket::kOk);
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &hongbao_dlg::save);

  // The stored rules take effect from here on; the ticks show the flags.
  load_redpacket_rules();
  groups_->fill(group_picks(PickFlag::kRedPacket));

  connect(groups_, &CheckList::row_clicked, this, &hongbao_dlg::show_members);
  connect(groups_, &CheckList::ticked_by_user, this, &hongbao_dlg::group_ticked);
  connect(members_, &CheckList::ticked_by_user, this, &hongbao_dlg::member_ticked);
}

void hongbao_dlg::show_members(int group_row) {
  shown_group_ = group_row;
  members_->fill(redpacket_member_picks(groups_->user(group_row)));
}

void hongbao_dlg::group_ticked(int row, bool on) {
  // A group is chosen only through its members.
  if (on) {
    groups_->set_ticked(row, false);
    return;
  }
  groups_->select_row(row);
  disable_redpacket_group(groups_->user(row));
  // Refilled after the rules changed, so the member ticks are read afresh.
  show_members(row);
}

void hongbao_dlg::member_ticked(int row, bool on) {
  // Row -1 means no group has been shown yet: the tick has no rule to go to and is put back.
  if (shown_group_ < 0) {
    members_->set_ticked(row, !on);
    return;
  }
  const bool enabled = notify_member(groups_->user(shown_group_), members_->user(row), on);
  // The group follows the returned state, not `on`: clearing one member may leave others chosen.
  groups_->set_ticked(shown_group_, enabled);
  if (on) groups_->select_row(shown_group_);
}

void hongbao_dlg::save() {
  if (save_redpacket_rules()) {
    accept();
  } else {
    tell(kSaveFailed);
  }
}

}  // namespace mirvo::ui
