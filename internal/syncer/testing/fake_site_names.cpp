/*
 * Extends a FakeSite with the naming routes: a listing of items per recorder, a rename and a
 * recording-date update. Their state lives in a Shared object owned through shared_ptr, so the
 * handlers given to FakeSite::Handle keep it alive even after the SiteNames is gone. Each handler
 * locks Shared::mu, sends a canned reply if one is queued, checks the bearer token against the
 * fake's sessions, then runs the matching Shared member. Requests are read back from the fake's
 * own log of unsorted requests, filtered by path and method.
 */
#include "internal/syncer/testing/fake_site_names.h"

#include <deque>
#include <map>
#include <mutex>
#include <utility>

namespace corvellan::syncer::fakesite {

namespace json = base::json;

namespace {

constexpr const char* kListingPath = "/api/sync";
constexpr const char* kNamePath = "/api/sync/name";
constexpr const char* kDatePath = "/api/sync/date";

Reply errorReply(int status, const std::string& message) {
  json::Value v = json::Value::object();
  v["error"] = message;
  return Reply::JSON(v, status);
}

json::Value itemJSON(const NamedItem& item) {
  json::Value v = json::Value::object();
  v["id"] = item.id;
  v["sha256"] = item.sha256;
  v["size"] = item.size;
  v["folder"] = item.folder;
  v["title"] = item.desiredFilename;
  v["filename"] = item.filename;
  v["desiredFilename"] = item.desiredFilename;
  v["revision"] = item.revision;
  v["needsFileDate"] = item.needsFileDate;
  if (!item.fileDate.empty()) {
    v["recordedDate"] = item.fileDate;
    v["recordedDateSource"] = "recorder";
  }
  return v;
}

// The value of one query parameter, as sent (the client sends hexadecimal text only).
std::string queryValue(const std::string& target, const std::string& name) {
  // Values are returned without percent-decoding, and the first match wins. For example,
  // "/api/sync?recorder=ab&x=1" gives "ab". Because the match needs name plus "=", a parameter
  // named "recorders" does not match "recorder". A missing query or name gives "".
  size_t q = target.find('?');
  if (q == std::string::npos) return "";
  std::string query = target.substr(q + 1);
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(start, end - start);
    if (pair.starts_with(name + "=")) return pair.substr(name.size() + 1);
    start = end + 1;
  }
  return "";
}

// Calls fake.Sessions(), which takes the fake's lock. That works only because FakeSite runs Handle
// routes after releasing it.
bool authorized(const FakeSite& fake, const Recorded& request) {
  std::string header = request.Header("Authorization");
  if (!header.starts_with("Bearer ")) return false;
  for (const Session& session : fake.Sessions()) {
    if ("Bearer " + session.token == header && !session.revoked) return true;
  }
  return false;
}

}  // namespace

struct SiteNames::Shared {
  std::mutex mu;
  std::vector<NamedItem> items;
  std::function<std::string(const NamedItem&, const std::string&)> naming;
  std::map<NameRoute, std::deque<Reply>> queued;
  std::map<NameRoute, std::vector<std::function<void(json::Value&)>>> edits;

  // Linear search that returns the first item with that id. The pointer points into items and is
  // used only while mu is held, before any Add.
  NamedItem* find(const std::string& id) {
    for (NamedItem& item : items) {
      if (item.id == id) return &item;
    }
    return nullptr;
  }

  // The next canned reply of the route, if any; mu is held.
  std::optional<Reply> canned(NameRoute route) {
    // operator[] creates an empty queue for a route seen for the first time, which then reads as
    // having no canned reply.
    auto& queue = queued[route];
    if (queue.empty()) return std::nullopt;
    Reply reply = std::move(queue.front());
    queue.pop_front();
    return reply;
  }

  Reply edited(NameRoute route, json::Value v) {
    for (auto& edit : edits[route]) edit(v);
    return Reply::JSON(v);
  }

  Reply listing(const Recorded& request) {
    // A missing recorder parameter gives "", so only items whose recorder is empty are listed.
    const std::string recorder = queryValue(request.target, "recorder");
    json::Value list = json::Value::array();
    for (const NamedItem& item : items) {
      if (item.recorder == recorder) list.push_back(itemJSON(item));
    }
    json::Value v = json::Value::object();
    v["items"] = std::move(list);
    return edited(NameRoute::kListing, std::move(v));
  }

  Reply name(const Recorded& request) {
    auto body = json::Parse(request.body);
    // Each member must have the exact JSON type, so a revision sent as a string or a float gets
    // 400.
    if (!body.ok() || !body->is_object() || !(*body)["id"].is_string() || !(*body)["recorder"].is_string() ||
        !(*body)["revision"].is_number_integer() || !(*body)["title"].is_string()) {
      return errorReply(400, "bad request");
    }
    NamedItem* item = find((*body)["id"].get<std::string>());
    // An item that belongs to another recorder gets the same 404 as an unknown id.
    if (item == nullptr || item->recorder != (*body)["recorder"].get<std::string>()) {
      return errorReply(404, "not found");
    }
    // A rename against an older revision would undo a change the client has not seen.
    if ((*body)["revision"].get<int64_t>() != item->revision) return errorReply(409, "revision");
    // The title goes through the naming function, and the revision grows by one, so a second
    // rename that reuses the old revision gets 409.
    item->desiredFilename = naming(*item, (*body)["title"].get<std::string>());
    item->revision++;
    return edited(NameRoute::kName, itemJSON(*item));
  }

  Reply date(const Recorded& request) {
    auto body = json::Parse(request.body);
    if (!body.ok() || !body->is_object() || !(*body)["id"].is_string() || !(*body)["recorder"].is_string() ||
        !(*body)["sha256"].is_string() || !(*body)["fileDate"].is_string()) {
      return errorReply(400, "bad request");
    }
    NamedItem* item = find((*body)["id"].get<std::string>());
    // The hash must match too, so a date sent for other content of the same id gets 404. A date
    // update does not change the revision.
    if (item == nullptr || item->recorder != (*body)["recorder"].get<std::string>() ||
        item->sha256 != (*body)["sha256"].get<std::string>()) {
      return errorReply(404, "not found");
    }
    item->fileDate = (*body)["fileDate"].get<std::string>();
    item->needsFileDate = false;
    return edited(NameRoute::kDate, itemJSON(*item));
  }
};

SiteNames::SiteNames(FakeSite& fake) : shared_(std::make_shared<Shared>()), fake_(fake) {
  // The default keeps the extension of the current desired name. For example, "a.wav" renamed to
  // "Meeting" becomes "Meeting.wav", and a name with no dot gives the title alone. rfind takes
  // only the last suffix, so "x.tar.gz" keeps ".gz".
  shared_->naming = [](const NamedItem& item, const std::string& title) {
    size_t dot = item.desiredFilename.rfind('.');
    return title + (dot == std::string::npos ? "" : item.desiredFilename.substr(dot));
  };
  // The returned handler holds shared by value and the fake by pointer. The fake stores the
  // handler, so the fake outlives it, and Shared lives as long as any handler does.
  auto route = [this](NameRoute which, Reply (Shared::*handle)(const Recorded&)) {
    std::shared_ptr<Shared> shared = shared_;
    FakeSite* fake = &fake_;
    return [shared, fake, which, handle](const Recorded& request) {
      std::lock_guard lock(shared->mu);
      // A canned reply is sent before the token check, so a queued reply reaches even requests
      // without a valid session.
      if (auto reply = shared->canned(which)) return *reply;
      if (!authorized(*fake, request)) return errorReply(401, "unauthorized");
      return ((*shared).*handle)(request);
    };
  };
  fake.Handle("GET", kListingPath, route(NameRoute::kListing, &Shared::listing));
  fake.Handle("POST", kNamePath, route(NameRoute::kName, &Shared::name));
  fake.Handle("POST", kDatePath, route(NameRoute::kDate, &Shared::date));
}

void SiteNames::Add(NamedItem item) {
  std::lock_guard lock(shared_->mu);
  // An item given no desired name starts with its filename, which the listing then shows as its
  // title.
  if (item.desiredFilename.empty()) item.desiredFilename = item.filename;
  shared_->items.push_back(std::move(item));
}

std::optional<NamedItem> SiteNames::Find(const std::string& id) const {
  std::lock_guard lock(shared_->mu);
  if (const NamedItem* item = shared_->find(id)) return *item;
  return std::nullopt;
}

// Acts as a rename made on the site: the revision grows, so a client still holding the old
// revision gets 409 on its rename. An unknown id is ignored.
void SiteNames::Rename(const std::string& id, const std::string& desiredFilename) {
  std::lock_guard lock(shared_->mu);
  if (NamedItem* item = shared_->find(id)) {
    item->desiredFilename = desiredFilename;
    item->revision++;
  }
}

void SiteNames::SetNaming(std::function<std::string(const NamedItem&, const std::string&)> naming) {
  std::lock_guard lock(shared_->mu);
  shared_->naming = std::move(naming);
}

void SiteNames::Queue(NameRoute route, Reply reply) {
  std::lock_guard lock(shared_->mu);
  shared_->queued[route].push_back(std::move(reply));
}

void SiteNames::Edit(NameRoute route, std::function<void(json::Value&)> edit) {
  std::lock_guard lock(shared_->mu);
  shared_->edits[route].push_back(std::move(edit));
}

std::vector<Recorded> SiteNames::Requests(NameRoute route) const {
  // Any route other than listing and name maps to the date path.
  const char* path = route == NameRoute::kListing ? kListingPath : route == NameRoute::kName ? kNamePath : kDatePath;
  const char* method = route == NameRoute::kListing ? "GET" : "POST";
  std::vector<Recorded> out;
  // Only the fake's kOther requests are searched, and matching is by exact path. Because the path
  // has no query, listing requests match whatever recorder they asked for.
  for (const Recorded& r : fake_.Requests(Route::kOther)) {
    if (r.path == path && r.method == method) out.push_back(r);
  }
  return out;
}

}  // namespace corvellan::syncer::fakesite
