#include "wechat/media.h"

#include <json/json.h>

#include <fstream>
#include <iterator>

#include "core/clock.h"
#include "core/text_util.h"
#include "core/threads.h"
#include "net/web_request.h"
#include "wechat/send_body.h"
#include "wechat/session.h"
#include "wechat/tables.h"

namespace mirvo::wechat {

namespace {

constexpr int kHeadImagePauseMs = 2000;

std::string api(std::string_view path_and_query) {
  return https_url(live_session()->credentials.api_host, path_and_query);
}

// The MsgId after `marker` up to the next ",", encoded for the query: the
// content may be a text a friend typed, which must stay one query value.
std::optional<std::string> placeholder_id(std::u16string_view content, std::u16string_view marker) {
  // With the picture marker, "[图片ID:123,点击显示]" gives "123". Without the marker or the comma after
  // it there is no id, and the callers stop before any request.
  std::size_t at = content.find(marker);
  if (at == std::u16string_view::npos) return std::nullopt;
  at += marker.size();
  std::size_t comma = content.find(u',', at);
  if (comma == std::u16string_view::npos) return std::nullopt;
  return wide_to_ansi(url_encode_component(content.substr(at, comma - at)));
}

// Replaces what the file held before. A failed open also ends in false, because the stream keeps
// its error state through the write.
bool write_binary(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

std::optional<std::string> read_binary(const std::string& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // One byte more than allowed is asked for, so a file of exactly `limit` bytes passes while a
  // longer one shows up as limit + 1 and is refused, without reading the rest.
  std::string data(limit + 1, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<std::size_t>(in.gcount()));
  if (data.size() > limit) return std::nullopt;
  return data;
}

// A GET whose body may pass `limit`: nullopt when the transfer could not run,
// else the body (one byte longer than `limit` when it was too long).
std::optional<std::string> get_bounded(const std::string& url, std::string& header,
                                       std::size_t limit) {
  std::string body;
  // The extra room lets an overlong body arrive longer than `limit`; callers must compare the size
  // themselves, as a cut-off image would otherwise pass for a whole one.
  if (!curl_get(url, header, body, limit + 2)) return std::nullopt;
  return body;
}

bool post_send_body(const std::string& url, const std::string& body_local) {
  std::string body = ansi_to_utf8(body_local);
  // The size is measured after the conversion, since UTF-8 can take more bytes than the local code
  // page. The + 1 means a body of exactly kSendBodyCapacity bytes is refused too.
  if (body.size() + 1 > kSendBodyCapacity) {
    write_log("media message too long, not sent");
    return false;
  }
  std::string header, answer;
  curl_post(url, body, header, answer, kMediaLimit);
  // Means the body was handed to curl_post; the service's answer is not examined.
  return true;
}

std::string base_request(const LiveSession& session, const std::string& device) {
  const SessionCredentials& c = session.credentials;
  return "{\"BaseRequest\":{\"Uin\":" + json_number_text(c.wxuin) +
         ",\"Sid\":" + json_quote_utf8(c.wxsid) + ",\"Skey\":" + json_quote_utf8(c.skey) +
         ",\"DeviceID\":" + json_quote_utf8(device) + "}";
}

}  // namespace

std::optional<std::string> fetch_message_image(std::u16string_view content) {
  std::optional<std::string> id = placeholder_id(content, u"[图片ID:");
  if (!id) return std::nullopt;
  std::string header;
  std::optional<std::string> body =
      get_bounded(api("/cgi-bin/mmwebwx-bin/webwxgetmsgimg?MsgID=" + *id +
                      "&skey=" + live_session()->credentials.skey),
                  header, kMediaLimit);
  if (!body || body->size() > kMediaLimit) return std::nullopt;
  std::string file;
  if (header.find("jpeg") != std::string::npos) {
    file = "temp_received.jpg";
  } else if (header.find("png") != std::string::npos) {
    file = "temp_received.png";
  } else if (header.find("bmp") != std::string::npos) {
    file = "temp_received.bmp";
  } else {
    return std::nullopt;
  }
  if (!write_binary(file, *body)) return std::nullopt;
  return file;
}

std::optional<std::string> fetch_message_voice(std::u16string_view content) {
  std::optional<std::string> id = placeholder_id(content, u"[声音ID:");
  if (!id) return std::nullopt;
  std::string header;
  std::optional<std::string> body =
      get_bounded(api("/cgi-bin/mmwebwx-bin/webwxgetvoice?MsgID=" + *id +
                      "&skey=" + live_session()->credentials.skey),
                  header, kMediaLimit);
  if (!body || body->size() > kMediaLimit) return std::nullopt;
  const std::string file = "temp_received.mp3";
  if (!write_binary(file, *body)) return std::nullopt;
  return file;
}

std::string build_upload_request(std::string_view own_user_name, std::string_view to_user_name,
                                 std::string_view bytes) {
  const std::shared_ptr<const LiveSession> session = live_session();
  const SessionCredentials& c = session->credentials;
  Json::Value req(Json::objectValue);
  req["UploadType"] = 2;
  req["ClientMediaId"] = client_msg_id();
  req["TotalLen"] = static_cast<Json::UInt64>(bytes.size());
  req["StartPos"] = 0;
  req["DataLen"] = static_cast<Json::UInt64>(bytes.size());
  req["MediaType"] = 4;
  // Names are held in the local code page; the request carries UTF-8.
  req["FromUserName"] = ansi_to_utf8(own_user_name);
  req["ToUserName"] = ansi_to_utf8(to_user_name);
  req["FileMd5"] = md5_hex(bytes);
  Json::Value base(Json::objectValue);
  base["Uin"] = c.wxuin;
  base["Sid"] = c.wxsid;
  base["Skey"] = c.skey;
  base["DeviceID"] = device_id(kDevicePrefixA);
  req["BaseRequest"] = base;
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  return Json::writeString(w, req);
}

std::optional<std::string> upload_media(const std::string& path, std::string_view to_user_name) {
  std::optional<std::string> data = read_binary(path, kMediaLimit);
  if (!data) {
    write_log("upload: file missing or over 5,000,000 bytes: " + path);
    return std::nullopt;
  }
  const std::shared_ptr<const LiveSession> session = live_session();
  std::string request = build_upload_request(session->own.UserName.str(), to_user_name, *data);
  data.reset();
  std::string header, answer;
  curl_upload_media(request,
                    https_url(upload_host(), "/cgi-bin/mmwebwx-bin/webwxuploadmedia?f=json"), path,
                    session->credentials.pass_ticket, header, answer, kMediaLimit);
  return answer;
}

// An answer holding "MediaId":"@crypt_ab12" gives @crypt_ab12. If no quote follows, the rest of
// the answer is taken.
std::string media_id_of(std::string_view answer) {
  std::size_t at = answer.find("@crypt");
  if (at == std::string_view::npos) return {};
  std::size_t end = answer.find('"', at);
  return std::string(answer.substr(at, end == std::string_view::npos ? answer.npos : end - at));
}

std::string image_message_body(std::string_view media_id, std::string_view to_user_name,
                               const std::string& id, const std::string& device) {
  const std::shared_ptr<const LiveSession> session = live_session();
  return base_request(*session, device) +
         ",\"Msg\":{\"Type\":3,\"MediaId\":" + json_quote_utf8(media_id) +
         ",\"FromUserName\":" + json_quote_utf8(ansi_to_utf8(session->own.UserName.str())) +
         ",\"ToUserName\":" + json_quote_utf8(ansi_to_utf8(to_user_name)) +
         ",\"LocalID\":" + json_quote_utf8(id) + ",\"ClientMsgId\":" + json_quote_utf8(id) +
         "},\"Scene\":0}";
}

std::string file_message_body(std::string_view media_id, std::string_view file_name, long long size,
                              std::string_view to_user_name, const std::string& id,
                              const std::string& device) {
  std::string appmsg = "<appmsg appid='wxeb7ec651dd0aefa9' sdkver=''><title>" +
                       std::string(file_name) +
                       "</title><des></des><action></action><type>6</type><content></content>"
                       "<url></url><lowurl></lowurl><appattach><totallen>" +
                       std::to_string(size) + "</totallen><attachid>" + std::string(media_id) +
                       "</attachid><fileext>mp3</fileext></appattach><extinfo></extinfo></appmsg>";
  const std::shared_ptr<const LiveSession> session = live_session();
  return base_request(*session, device) +
         ",\"Msg\":{\"Type\":6,\"Content\":" + json_quote_utf8(appmsg) +
         ",\"FromUserName\":" + json_quote_utf8(ansi_to_utf8(session->own.UserName.str())) +
         ",\"ToUserName\":" + json_quote_utf8(ansi_to_utf8(to_user_name)) +
         ",\"LocalID\":" + json_quote_utf8(id) + ",\"ClientMsgId\":" + json_quote_utf8(id) +
         "},\"Scene\":0}";
}

bool send_media_message(std::string_view media_id, const std::optional<std::string>& file_path,
                        std::string_view to_user_name) {
  const std::string id = client_msg_id();
  const std::string device = device_id(kDevicePrefixA);
  const std::string pt = live_session()->credentials.pass_ticket;
  if (!file_path) {
    return post_send_body(
        api("/cgi-bin/mmwebwx-bin/webwxsendmsgimg?fun=async&f=json&lang=zh_CN&pass_ticket=" + pt),
        image_message_body(media_id, to_user_name, id, device));
  }
  std::ifstream in(*file_path, std::ios::binary | std::ios::ate);
  if (!in) return false;
  long long size = static_cast<long long>(in.tellg());
  return post_send_body(
      api("/cgi-bin/mmwebwx-bin/webwxsendappmsg?fun=async&f=json&lang=zh_CN&pass_ticket=" + pt),
      file_message_body(media_id, *file_path, size, to_user_name, id, device));
}

void fetch_own_head_image() {
  WechatState& w = wx();
  std::string url = live_session()->own.HeadImgUrl.str();
  if (url.empty()) return;
  std::string header;
  std::optional<std::string> body = get_bounded(api(url), header, kOwnHeadImgMax);
  // An image larger than the own image's room is not kept at all.
  if (!body || body->empty() || body->size() > kOwnHeadImgMax) return;
  w.own_head_img.assign(body->begin(), body->end());
  w.own_avatar_state = 1;
}

namespace {

// Works in three steps per row: copy name and address under the lock, download without it, then
// lock again and store. Holding the lock through a slow download would keep writers of the tables
// waiting.
template <class Rec>
bool fetch_row_images(std::vector<Rec>& table, const std::vector<int>& rows, std::size_t limit) {
  bool any = false;
  for (int i : rows) {
    if (stop_requested()) break;
    std::string user, url;
    {
      RecordsReadLock read;
      // The row list was taken earlier, so an index may no longer fit the table.
      if (i < 0 || static_cast<std::size_t>(i) >= table.size()) continue;
      if (table[i].head_img_state != 0) continue;
      user = table[i].UserName.str();
      url = table[i].HeadImgUrl.str();
    }
    std::string header;
    std::optional<std::string> body = get_bounded(api(url), header, limit);
    RecordsReadLock read;
    // The row may have moved while the image was fetched.
    if (static_cast<std::size_t>(i) >= table.size() || table[i].UserName != user) continue;
    Rec& r = table[i];
    // An oversized image is dropped and its memory given back, yet the row counts as done, or it
    // would be downloaded again on each pass. A failed transfer leaves the state at 0, so a later
    // pass retries it.
    if (body && body->size() > limit) {
      std::vector<unsigned char>().swap(r.head_img_data);
      r.head_img_state = 1;
      any = true;
    } else if (body) {
      r.head_img_data.assign(body->begin(), body->end());
      r.head_img_state = 1;
      any = true;
    }
  }
  return any;
}

}  // namespace

bool head_image_pass() {
  WechatState& w = wx();
  // Taken once per pass; rows scrolled into view meanwhile wait for the next one.
  VisibleRows rows = visible_rows();
  bool any = rows.groups ? fetch_row_images(w.groups, rows.rows, kGroupHeadImgMax)
                         : fetch_row_images(w.friends, rows.rows, kFriendHeadImgMax);
  if (any) w.HeadImagesChanged = 1;
  return any;
}

void start_head_image_thread() {
  bool started = start_thread("media", [] {
    fetch_own_head_image();
    // Passes at most every kHeadImagePauseMs, each once the visible rows lack
    // an image.
    while (wait_head_images_wanted()) {
      if (wx().GroupsReloaded >= 2) head_image_pass();
      pause_ms(kHeadImagePauseMs);
    }
  });
  if (!started) write_log("head image thread not started");
}

}  // namespace mirvo::wechat
