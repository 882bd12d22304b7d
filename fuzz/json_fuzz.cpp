// The JSON reader every file and reply goes through, and the writer that must give back what it reads.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support.h"
#include "internal/base/json.h"

using namespace corvellan;
namespace json = base::json;

namespace {

// The reading rules applied to whatever object came in, as the decoders of the program apply them.
void ReadMembers(const json::Value& value) {
  auto object = json::Object::From(value, "fuzz");
  if (!object.ok()) return;
  std::string text;
  int64_t wide = 0;
  int narrow = 0;
  bool flag = false;
  double number = 0;
  for (const char* name : {"id", "ID", "size", "version", "jobs", "status", "x"}) {
    if (const json::Value* member = object->Find(name)) FUZZ_CHECK(!member->is_null(), "null reads as absent");
    for (base::Error err : {object->Get(name, &text), object->Get(name, &wide), object->Get(name, &narrow),
                            object->Get(name, &flag), object->Get(name, &number)}) {
      if (err) FUZZ_CHECK(!err.Message().empty(), "a refused member has a reason");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = json::Parse(fuzz::AsText(data, size));
  if (!parsed.ok()) {
    FUZZ_CHECK(!parsed.error().Message().empty(), "a refused input has a reason");
    return 0;
  }
  ReadMembers(*parsed);
  if (parsed->is_object()) {
    for (const auto& member : parsed->items()) ReadMembers(member.value());
  }

  // What the writer produces reads back, and from then on writing and reading change nothing. (Only the
  // first round may change a number's form: -0.0, from an underflow, is written "-0" and read as 0.) The
  // indented form of deep nesting grows with the square of the depth, so it is written for short inputs only.
  for (int indent : {0, 2}) {
    if (indent > 0 && size > 1024) continue;
    const std::string first = json::Encode(*parsed, indent);
    auto again = json::Parse(first);
    FUZZ_CHECK(again.ok(), "the writer's output parses");
    const std::string second = json::Encode(*again, indent);
    auto third = json::Parse(second);
    FUZZ_CHECK(third.ok() && json::Encode(*third, indent) == second, "writing what was read back is stable");
  }
  return 0;
}
