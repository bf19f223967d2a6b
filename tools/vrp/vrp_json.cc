// vrp's JSON output.
#include "tools/vrp/vrp_json.h"

#include <iostream>

namespace {

// The length of the UTF-8 sequence at `text[i]`, or 0 when it is not one
// (overlong forms, surrogates and values beyond U+10FFFF included).
size_t utf8Length(const std::string& text, size_t i) {
  const unsigned char c = static_cast<unsigned char>(text[i]);
  // The high bits of the lead byte give the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3
  // and 11110xxx is 4. For 0xc3, c >> 5 is 6, so 2. A lone continuation byte such as 0x80 matches
  // no pattern and gives 0.
  size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  // A sequence cut short by the end of the text is refused here, which also keeps the loop below
  // inside the string.
  if (length == 0 || i + length > text.size()) return 0;
  // The mask drops the length bits. C3 A9 has length 2, so 0xff >> 3 is 0x1f and leaves 3; the
  // next byte adds six bits, 3 << 6 | 0x29 = 0xe9.
  uint32_t value = length == 1 ? c : c & (0xff >> (length + 1));
  for (size_t k = 1; k < length; ++k) {
    const unsigned char next = static_cast<unsigned char>(text[i + k]);
    if ((next >> 6) != 2) return 0;
    value = value << 6 | (next & 0x3f);
  }
  // Indexed by length: the smallest value that needs that many bytes. C0 80 decodes to 0, below
  // 0x80, so it is overlong.
  static const uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kSmallest[length] || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return 0;
  return length;
}

}  // namespace

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t length = utf8Length(text, i);
    if (length == 0) {
      out += "\\ufffd";
      // Steps over one byte, not a whole sequence, so valid text right after a bad byte is kept.
      ++i;
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c == 0x7f) {
      static const char digits[] = "0123456789abcdef";
      out += "\\u00";
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out.append(text, i, length);
    }
    i += length;
  }
  return out + "\"";
}

JsonObject& JsonObject::raw(const std::string& key, const std::string& json) {
  // `json` goes in unescaped, so it must be complete JSON text already; text() quotes its value
  // first.
  members_ += (members_.empty() ? "" : ",") + jsonString(key) + ":" + json;
  return *this;
}

std::string jsonArray(const std::vector<std::string>& items) {
  std::string out = "[";
  // A size above 1 means an item already follows the bracket, so a comma is due.
  for (const std::string& item : items) out += (out.size() > 1 ? "," : "") + item;
  return out + "]";
}

JsonObject jsonPackage(const PackageInfo& info) {
  std::vector<std::string> depends, conffiles;
  for (const PackageDep& dep : info.depends) depends.push_back(jsonString(dep.name));
  for (const std::string& path : info.conffiles) conffiles.push_back(jsonString("/" + path));
  JsonObject package;
  package.text("name", info.name)
      .raw("version", info.version.empty() ? "null" : jsonString(info.version))
      .text("description", info.description)
      .raw("depends", jsonArray(depends))
      .raw("conffiles", jsonArray(conffiles))
      .raw("no-downgrade-below", info.downgradeFloor.empty() ? "null" : jsonString(info.downgradeFloor))
      .raw("installed-size", info.installedSize < 0 ? "null" : std::to_string(info.installedSize));
  // Returned as an object, not as text, so that a caller can append members; cmdVerify adds file,
  // verified and signer.
  return package;
}

std::string jsonSigner(const std::string& name, const std::string& keyId) {
  return JsonObject().text("name", name).text("key-id", keyId).str();
}

std::string jsonEntry(const vrp::Entry& entry) {
  JsonObject object;
  object.text("path", "/" + entry.path)
      .text("type", entry.type == vrp::Entry::kDirectory ? "directory"
                    : entry.type == vrp::Entry::kSymlink ? "link"
                                                         : "file")
      .number("mode", entry.mode)
      .number("uid", entry.uid)
      .number("gid", entry.gid)
      .number("size", (long long)entry.size)
      .number("mtime", entry.mtime);
  if (entry.type == vrp::Entry::kSymlink) object.text("target", entry.target);
  return object.str();
}

std::string jsonInstalledEntry(char type, const std::string& path) {
  return JsonObject()
      .text("path", "/" + path)
      .text("type", type == 'd' ? "directory" : type == 'l' ? "link" : "file")
      .str();
}

void JsonDocument::error(const std::string& what, const std::string& message) {
  errors_.push_back(JsonObject().text("what", what).text("error", message).str());
}

void JsonDocument::print() const {
  std::cout << JsonObject()
                   .number("vrp-json", 1)
                   .text("command", command_)
                   .raw("packages", jsonArray(packages_))
                   .raw("errors", jsonArray(errors_))
                   .str()
            << "\n";
}
