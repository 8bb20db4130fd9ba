/*
 * Makes the robot's login page and what it loads: HTML, style sheet, script, state JSON and the
 * picture of the login code. robot_page takes a request's path; for the page and its state it
 * takes a fresh snapshot with robot_page_state, which robot_body turns into the first view and
 * robot_state_json into the answer to the script's polls. The two views and the script must agree
 * on fields, element ids and state names. awaits_scan decides for snapshot and picture alike
 * whether a code may be shown. The style sheet, script and page frame also fit a second kind of
 * page, the fleet list.
 */
#include "robot/web_page.h"

#include <json/json.h>

#include <ctime>

#include "core/app_state.h"
#include "core/clock.h"
#include "core/display_text.h"
#include "core/metrics.h"
#include "core/text_util.h"
#include "platform/link.h"
#include "wechat/login.h"
#include "wechat/tables.h"

namespace mirvo::robot {

namespace {

// The robot page carries its state class on the body and the fleet page on each card, hence the
// two selectors per colour. The class is "state-" plus the state's name, so a renamed state loses
// its colour here. On the robot page the offline rule wins over the state colours by standing
// after them.
constexpr std::string_view kCss =
    R"css(:root{color-scheme:light dark;font-family:"WenQuanYi Micro Hei","Noto Sans CJK SC",sans-serif}
body{margin:0;background:#f4f5f7;color:#1d2129}
main{max-width:56rem;margin:0 auto;padding:1.5rem}
h1{font-size:1.3rem;margin:0 0 1rem}
.card{background:#fff;border-radius:.6rem;padding:1rem 1.25rem;margin:0 0 1rem;box-shadow:0 1px 3px #0002}
.state{display:inline-block;font-weight:bold;padding:.2rem .7rem;border-radius:1rem;background:#e5e6eb}
.state-waiting-for-qr-scan .state,.robot.state-waiting-for-qr-scan .state{background:#ffe8a3}
.state-running .state,.robot.state-running .state{background:#b7eb8f}
.state-platform-link-down .state,.robot.state-platform-link-down .state{background:#ffccc7}
.qr{display:block;width:240px;height:240px;image-rendering:pixelated;background:#fff;padding:12px;margin:.75rem 0}
dl{display:grid;grid-template-columns:max-content 1fr;gap:.3rem 1rem;margin:.75rem 0 0}
dt{color:#4e5969}dd{margin:0;overflow-wrap:anywhere}
#robots{display:grid;grid-template-columns:repeat(auto-fill,minmax(19rem,1fr));gap:1rem;align-items:start}
#robots .card{margin:0}h2{font-size:1.1rem;margin:0 0 .5rem;overflow-wrap:anywhere}
.offline .state{background:#d9d9d9}
@media (prefers-color-scheme:dark){body{background:#17171a;color:#e5e6eb}.card{background:#232324}.state{color:#1d2129}}
)css";

// Reads /state every second and changes only what changed; names are set as
// text, never as markup.
constexpr std::string_view kScript = R"js('use strict';
(function () {
  const labels = {'waiting-for-qr-scan': '等待扫码', 'running': '运行中',
    'platform-link-down': '平台连接中断', 'ended': '已结束', 'starting': '启动中',
    'stopping': '停止中', 'stopped': '已停止', 'failed': '已失败', 'restarting': '重启中',
    'unknown': '未知'};
  const kind = document.body.dataset.page;
  const $ = (id) => document.getElementById(id);
  const pad = (n) => String(n).padStart(2, '0');
  const when = (s) => {
    if (!s) return '—';
    const d = new Date(s * 1000);
    return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + ' ' +
      pad(d.getHours()) + ':' + pad(d.getMinutes()) + ':' + pad(d.getSeconds());
  };
  const set = (el, v) => { v = String(v); if (el.textContent !== v) el.textContent = v; };
  const el = (tag, cls, text) => {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  };
  let expires = null;
  function countdown() {
    const left = $('left');
    if (left && expires !== null) set(left, Math.max(0, Math.round((expires - Date.now()) / 1000)));
  }
  function robot(s) {
    document.body.className = 'state-' + s.state;
    set($('state'), labels[s.state] || s.state);
    set($('account'), s.account || '—');
    set($('since'), when(s.since));
    set($('received'), s.received);
    set($('relayed'), s.relayed);
    set($('answered'), s.answered);
    set($('last'), when(s.last_message));
    const qr = $('qr');
    if (s.qr) {
      const src = 'qr.png?n=' + s.qr;
      if (qr.getAttribute('src') !== src) qr.setAttribute('src', src);
      expires = Date.now() + (s.qr_expires - s.now) * 1000;
      $('qr-box').hidden = false;
    } else {
      $('qr-box').hidden = true;
      qr.removeAttribute('src');
      expires = null;
    }
  }
  function fleet(list) {
    list.sort((a, b) => (b.state === 'waiting-for-qr-scan') - (a.state === 'waiting-for-qr-scan') ||
      (a.account < b.account ? -1 : a.account > b.account ? 1 : 0));
    const cards = list.map((r) => {
      const card = el('article', 'card robot state-' + r.state);
      card.dataset.account = r.account;
      card.dataset.state = r.state;
      card.append(el('h2', '', r.account), el('span', 'state', labels[r.state] || r.state));
      if (r.state === 'waiting-for-qr-scan' && r.qr_picture) {
        const img = el('img', 'qr');
        img.alt = '登录二维码';
        img.src = 'qr/' + encodeURIComponent(r.account) + '.png?since=' + (r.since || 0);
        card.append(img, el('p', '', '用手机微信扫码登录'));
      }
      const dl = el('dl');
      const row = (name, value) => dl.append(el('dt', '', name), el('dd', '', value));
      // Only a failure's text says more than the label (how the robot ended).
      if (r.state === 'failed' || r.state === 'restarting' || r.state === 'unknown')
        row('详情', r.state_text);
      row('登录账号', r.logged_in_as || '—');
      row('自', when(r.since));
      row('已转发 / 已回复', r.relayed === null ? '—' : r.relayed + ' / ' + r.answered);
      row('最后消息', when(r.last_message));
      card.append(dl);
      return card;
    });
    if (cards.length === 0) cards.push(el('p', 'card', '本机没有 mirvo-robot@ 实例'));
    $('robots').replaceChildren(...cards);
  }
  let last = '';
  async function poll() {
    try {
      const r = await fetch('state', {cache: 'no-store', credentials: 'same-origin'});
      if (!r.ok) throw new Error(r.status);
      const text = await r.text();
      document.body.classList.remove('offline');
      if (text !== last) {
        last = text;
        (kind === 'fleet' ? fleet : robot)(JSON.parse(text));
      }
    } catch (e) {
      // A robot that cannot be asked shows no code: it may be one nobody waits on.
      last = '';
      document.body.classList.add('offline');
      if (kind === 'robot') {
        set($('state'), '无法连接');
        $('qr-box').hidden = true;
        expires = null;
      }
    }
    countdown();
    setTimeout(poll, 1000);
  }
  poll();
})();
)js";

// 0 stands for "has not happened" and would otherwise show as a date in 1970. The script's when()
// shows the same dash.
std::string shown_time(std::int64_t t) { return t == 0 ? "—" : local_time(t); }

}  // namespace

// Gives the time in the process's own time zone, while the script redraws it in the browser's, so
// the text may change at the first poll when the two differ.
std::string local_time(std::int64_t t) {
  const std::time_t when = static_cast<std::time_t>(t);
  std::tm tm{};
  // The reentrant form fills a local struct; localtime() shares one buffer between threads.
  localtime_r(&when, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

namespace {

// Draws the whole card with its values, so it can be read before the script's first poll. The
// script then finds the elements by their ids, so an id changed here must be changed there too.
std::string robot_body(const RobotPageState& s) {
  // A serial of 0 means no code is on show; robot_page_state sets it only in the waiting state.
  const bool waiting = s.qr_serial != 0;
  std::string b = "<main><h1>Mirvo客服助手</h1><section class=\"card\">";
  b += "<span class=\"state\" id=\"state\" role=\"status\" aria-live=\"polite\">" +
       std::string(state_label(s.state)) + "</span>";
  // The box is written even without a code, only hidden, since the script shows and hides it but
  // does not create it.
  b += std::string("<div id=\"qr-box\"") + (waiting ? "" : " hidden") + ">";
  // Without a code the image has no src, so the browser does not ask for a picture that would be a
  // 404. The serial in the query gives a new code a new address and makes the browser load it; the
  // handler sees the path without the query.
  b += "<img class=\"qr\" id=\"qr\" alt=\"登录二维码\"" +
       (waiting ? " src=\"qr.png?n=" + std::to_string(s.qr_serial) + "\"" : std::string()) + ">";
  // The seconds left, never below 0: with an expiry of 1300 and now at 1255 it shows 45, and from
  // 1300 on it shows 0.
  b += "<p>用手机微信扫码并确认登录，二维码约 <span id=\"left\">" +
       std::to_string(waiting ? std::max<std::int64_t>(0, s.qr_expires - s.now) : 0) +
       "</span> 秒后过期</p></div>";
  // Values are escaped here, which matters for the account, a name chosen by its owner; `name` and
  // `id` are literals and go in as they are.
  auto row = [&](const char* name, const char* id, const std::string& value) {
    b += std::string("<dt>") + name + "</dt><dd id=\"" + id + "\">" + html_escape(value) + "</dd>";
  };
  b += "<dl>";
  row("登录账号", "account", s.account.empty() ? "—" : s.account);
  row("自", "since", shown_time(s.since));
  row("收到消息", "received", std::to_string(s.received));
  row("已转发", "relayed", std::to_string(s.relayed));
  row("已回复", "answered", std::to_string(s.answered));
  row("最后消息", "last", shown_time(s.last_message));
  b += "</dl></section></main>";
  return b;
}

// A code is worth showing until it is scanned, expired or used.
bool awaits_scan(const wechat::QrStatus& qr, bool logged_in) {
  // Every condition must hold, an existing picture among them, so before the first code is fetched
  // nothing is offered.
  return !logged_in && !qr.png.empty() && !qr.expired && !qr.login_started &&
         qr.poll_code != "201" && qr.poll_code != "200" && qr.poll_code != "0";
}

}  // namespace

// Gathers what both views show. The order of the cases matters: a login wins over whatever the
// code's status still says, and a code on show wins over an earlier login that ended. The parts
// are read one after another, so a change in between may show only at the next poll.
RobotPageState robot_page_state() {
  MetricsState& m = metrics();
  const wechat::QrStatus qr = wechat::qr_status();
  RobotPageState s;
  // Sent along with the expiry so that the browser can count from the difference and need not
  // share the robot's clock.
  s.now = clock().wall_time();
  // Loaded once, so the code's test and the choice below cannot disagree about the login.
  const bool logged_in = m.wechat_logged_in.load();
  const bool waiting = awaits_scan(qr, logged_in);
  if (logged_in) {
    s.state = platform_link_up() ? "running" : "platform-link-down";
    s.since = m.logged_in_at.load();
    // Set only while logged in; in the other states the account stays empty and is shown as a
    // dash. The name is turned into UTF-8 here but not escaped, which is left to the HTML.
    s.account = display_text(ansi_to_utf8(wechat::live_session()->own.NickName), LineBreaks::kMark);
  } else if (waiting) {
    s.state = "waiting-for-qr-scan";
    s.since = m.qr_shown_at.load();
    s.qr_serial = qr.serial;
    // The lifetime counts from when the code was shown, so `since` and the expiry move together
    // when a new code comes.
    s.qr_expires = s.since + kQrLifetimeS;
  } else if (m.logged_in_at.load() != 0 || qr.expired || qr.poll_code == "0") {
    // Logged in once and no more, or the code went unscanned.
    s.state = "ended";
    s.since = m.session_ended_at.load();
  } else {
    // Reached only when no login has happened yet and the code has neither expired nor ended, for
    // example before the first picture is there.
    s.state = "starting";
  }
  s.received = m.messages_received.load();
  s.relayed = m.messages_relayed.load();
  s.answered = m.answers_sent.load();
  s.last_message = m.last_message_received.load();
  return s;
}

// The script reads these keys by name, so a renamed key must change there as well.
std::string robot_state_json(const RobotPageState& s) {
  Json::Value v;
  v["state"] = s.state;
  v["account"] = s.account;
  // The casts pick JsonCpp's 64-bit types outright, whatever integer type the platform uses for
  // the field.
  v["since"] = Json::Int64(s.since);
  v["received"] = Json::UInt64(s.received);
  v["relayed"] = Json::UInt64(s.relayed);
  v["answered"] = Json::UInt64(s.answered);
  v["last_message"] = Json::Int64(s.last_message);
  // 0 counts as false in the script, which then hides the code and stops the countdown.
  v["qr"] = s.qr_serial;
  v["qr_expires"] = Json::Int64(s.qr_expires);
  // With qr_expires 1300 and now 1255, the script sets the end 45 seconds after the browser's own
  // time, so a wrong clock there does no harm to the countdown.
  v["now"] = Json::Int64(s.now);
  Json::StreamWriterBuilder w;
  // An empty indentation puts the object on one line.
  w["indentation"] = "";
  w["emitUTF8"] = true;
  return Json::writeString(w, v);
}

// "starting" has no line of its own and takes the last return, as would an unknown name. The
// script has its own table of labels; if the two differ, the text changes at the first poll.
const char* state_label(std::string_view state) {
  if (state == "waiting-for-qr-scan") return "等待扫码";
  if (state == "running") return "运行中";
  if (state == "platform-link-down") return "平台连接中断";
  if (state == "ended") return "已结束";
  return "启动中";
}

// nullopt means the path is no asset, so the caller goes on to its own pages.
std::optional<HttpAnswer> page_asset(std::string_view path) {
  if (path == "/page.css") return HttpAnswer{200, std::string(kCss), "text/css; charset=utf-8"};
  if (path == "/page.js")
    return HttpAnswer{200, std::string(kScript), "text/javascript; charset=utf-8"};
  return std::nullopt;
}

// Only the title is escaped. `body` must be finished markup with its values already escaped, and
// `kind` a plain word: the script draws the fleet for "fleet" and a single robot for anything
// else. The links are relative, so they follow the address the page was loaded from. `defer` is
// needed because the script reads the body's data as soon as it runs.
std::string page_html(std::string_view kind, std::string_view title, std::string_view body) {
  return "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
         "<meta name=\"referrer\" content=\"no-referrer\"><title>" +
         html_escape(title) +
         "</title><link rel=\"stylesheet\" href=\"page.css\">"
         "<script src=\"page.js\" defer></script></head><body data-page=\"" +
         std::string(kind) + "\">" + std::string(body) + "</body></html>\n";
}

// nullopt for a path it does not know leaves the 404 to the caller.
std::optional<HttpAnswer> robot_page(std::string_view path) {
  if (std::optional<HttpAnswer> asset = page_asset(path)) return asset;
  if (path == "/") {
    const RobotPageState s = robot_page_state();
    return HttpAnswer{200, page_html("robot", "Mirvo客服助手 · 登录", robot_body(s)),
                      "text/html; charset=utf-8"};
  }
  if (path == "/state")
    return HttpAnswer{200, robot_state_json(robot_page_state()), "application/json"};
  if (path == "/qr.png") {
    wechat::QrStatus qr = wechat::qr_status();
    // Tested again at the time of the request: the code may have been scanned or have expired
    // since the page named the picture, and then it is not handed out.
    if (!awaits_scan(qr, metrics().wechat_logged_in.load()))
      return HttpAnswer{404, "no login code is shown now\n"};
    // `qr` is this call's own object, so its picture can be moved out.
    return HttpAnswer{200, std::move(qr.png), "image/png"};
  }
  return std::nullopt;
}

// Names the paths that ask for the token, and must keep step with robot_page and page_asset: a
// path added there but not here would be served without one. The style sheet and script are
// included, though they hold no data of the robot.
bool robot_page_path(std::string_view path) {
  return path == "/" || path == "/state" || path == "/qr.png" || path == "/page.css" ||
         path == "/page.js";
}

}  // namespace mirvo::robot
