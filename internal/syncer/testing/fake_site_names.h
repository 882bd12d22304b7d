// The name and date routes of the fake library site: "/api/sync" lists a recorder's recordings with their
// names and revisions, "/api/sync/name" renames a recording when the revision sent is the current one,
// "/api/sync/date" takes a recording's date. Written from what the client sends and relies on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/syncer/testing/fake_site.h"

namespace corvellan::syncer::fakesite {

// A recording as the name routes know it.
struct NamedItem {
  std::string id;
  std::string recorder;  // the recorder it came from; a listing gives each recorder its own recordings
  std::string sha256;
  int64_t size = 0;
  std::string folder;
  std::string filename;         // the name it was first uploaded under
  std::string desiredFilename;  // the name the site wants it to carry
  int64_t revision = 1;
  bool needsFileDate = false;
  std::string fileDate;  // the date received, "" until then
};

// The three routes being served.
enum class NameRoute { kListing, kName, kDate };

class SiteNames {
 public:
  // Adds the routes to `fake`, which must outlive this object's use by the fake's server.
  explicit SiteNames(FakeSite& fake);

  void Add(NamedItem item);
  std::optional<NamedItem> Find(const std::string& id) const;
  // A rename made on the site: the desired name changes and the revision grows.
  void Rename(const std::string& id, const std::string& desiredFilename);
  // How the site turns a title it is sent into the desired name; by default the title followed by the
  // extension of the name the site held.
  void SetNaming(std::function<std::string(const NamedItem& item, const std::string& title)> naming);

  // Canned replies, one per request of that route, in order; they take the place of the normal handling.
  void Queue(NameRoute route, Reply reply);
  // Changes the JSON of every normal reply of that route before it is sent.
  void Edit(NameRoute route, std::function<void(base::json::Value&)> edit);

  // The requests the routes received, oldest first.
  std::vector<Recorded> Requests(NameRoute route) const;
  size_t Count(NameRoute route) const { return Requests(route).size(); }

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  FakeSite& fake_;
};

}  // namespace corvellan::syncer::fakesite
