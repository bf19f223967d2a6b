// Package metadata text and name rules.
#include "libinstall/metadata.h"

#include <algorithm>
#include <set>
#include <vector>

namespace vrp {

// Package entries may not use this name or the next one at the top level: canonicalEntryPath
// refuses both, so a payload file cannot take the place of a metadata member.
const char kInfoMember[] = ".VRPINFO";
const char kSumMember[] = ".VRPSUM";
// parseMetadata wants the first line to equal this text exactly, and metadataFromSource writes it.
// Changing it makes the parser refuse metadata written before the change.
const char kFormatLine[] = "vrp-format: 1";

namespace {

// Plain ASCII ranges, so the result does not depend on the locale and a negative char is harmless,
// unlike with std::isalnum.
bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The cast matters where char is signed: without it, bytes from 0x80 up would compare as negative
// and UTF-8 text would count as control characters.
bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

bool isValidKey(const std::string& key) {
  if (key.empty() || key.size() > kMaxNameSize) return false;
  for (char c : key)
    if (!(c >= 'a' && c <= 'z') && !(c >= '0' && c <= '9') && c != '-') return false;
  return true;
}

// Tabs pass and so does the empty string. A newline is refused, which keeps a value on its one
// line in the stored text.
bool isValidText(const std::string& value) {
  for (char c : value)
    if (isControl(c) && c != '\t') return false;
  return true;
}

// Runs of separators count as one and empty words never appear, so "a//b" split on "/" gives just
// a and b. Callers that care about doubled separators must look for them separately.
std::vector<std::string> splitWords(const std::string& text, const char* separators) {
  std::vector<std::string> words;
  size_t pos = 0;
  while ((pos = text.find_first_not_of(separators, pos)) != std::string::npos) {
    size_t end = text.find_first_of(separators, pos);
    words.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    // After the last word this is npos, from which the next search finds nothing, and the loop
    // ends.
    pos = end;
  }
  return words;
}

std::string trim(const std::string& text) {
  size_t start = text.find_first_not_of(" \t");
  if (start == std::string::npos) return "";
  return text.substr(start, text.find_last_not_of(" \t") - start + 1);
}

// Checks one known key's value; fills the matching field of `info`.
bool applyField(const std::string& key, const std::string& value, PackageInfo* info, std::string* error) {
  // A key that matches no branch is accepted and ignored, so parseMetadata tolerates unknown keys
  // while metadataFromSource refuses them before calling here. On failure `info` may be partly
  // filled, as with a list cut off at its bad word, so both callers pass a scratch object.
  if (key == "name") {
    if (!isValidPackageName(value)) {
      *error = "bad package name \"" + value + "\"";
      return false;
    }
    info->name = value;
  } else if (key == "version") {
    if (!isValidVersion(value)) {
      *error = "bad version \"" + value + "\"";
      return false;
    }
    info->version = value;
  } else if (key == "description") {
    info->description = value;
  } else if (key == "depends") {
    info->depends.clear();
    for (const std::string& word : splitWords(value, " ")) {
      if (!isValidPackageName(word)) {
        *error = "bad dependency \"" + word + "\"";
        return false;
      }
      info->depends.push_back(PackageDep{word});
    }
  } else if (key == "conffiles") {
    info->conffiles.clear();
    std::set<std::string> listed;
    for (const std::string& word : splitWords(value, " ")) {
      std::string path, reason;
      // The stored path must already be in canonical form: "./etc/x" comes back as "etc/x",
      // differs from the word and is refused. Because of this, comparing strings is enough to find
      // duplicates below.
      if (!canonicalEntryPath(word, false, &path, &reason) || path != word) {
        *error = "bad configuration file path \"" + word + "\"";
        return false;
      }
      if (!listed.insert(path).second) {
        *error = "configuration file \"" + word + "\" listed twice";
        return false;
      }
      info->conffiles.push_back(path);
    }
  } else if (key == "no-downgrade-below") {
    if (!isValidVersion(value)) {
      *error = "bad version \"" + value + "\" in no-downgrade-below";
      return false;
    }
    info->downgradeFloor = value;
  } else if (key == "installed-size") {
    // At most 18 digits always fit a long long, so std::stoll cannot throw here. A sign or a space
    // is refused too.
    if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string::npos) {
      *error = "bad installed-size \"" + value + "\"";
      return false;
    }
    info->installedSize = std::stoll(value);
  }
  return true;
}

// The keys a metadata file may hold, in the order of the stored text.
const char* const kSourceKeys[] = {"name", "version", "description", "depends", "conffiles", "no-downgrade-below"};

// Edits (insertions, deletions, substitutions, swaps of neighbours) that
// turn `a` into `b`.
size_t editDistance(const std::string& a, const std::string& b) {
  // d[i][j] holds the distance between the first i characters of `a` and the first j of `b`. Row
  // and column 0 are the cost of building a prefix from nothing.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t best = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // A swap of two neighbours costs one edit instead of two substitutions, so "nmae" is at
      // distance 1 from "name".
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) best = std::min(best, d[i - 2][j - 2] + 1);
      d[i][j] = best;
    }
  return d[a.size()][b.size()];
}

// What to tell about an unknown key: the nearest known one when it is
// near enough to be a slip, else every known key.
std::string unknownKeyMessage(const std::string& key) {
  std::string nearest, all;
  size_t best = std::string::npos;
  for (const char* known : kSourceKeys) {
    all += std::string(all.empty() ? "" : ", ") + known;
    size_t distance = editDistance(key, known);
    // A known key that starts the unknown one ("depend" for "depends").
    if (std::string(known).compare(0, key.size(), key) == 0 && key.size() >= 3) distance = std::min<size_t>(distance, 1);
    // The strict comparison keeps the earlier key of kSourceKeys on a tie.
    if (distance < best) {
      best = distance;
      nearest = known;
    }
  }
  std::string message = "unknown key \"" + key + "\"";
  // The limit grows with the key: two edits for keys of up to 8 characters, three from 9 on.
  if (best <= std::max<size_t>(2, key.size() / 3)) return message + ": did you mean " + nearest + "?";
  return message + " (the keys are " + all + ")";
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The weight of one character outside a run of digits.
int versionOrder(char c) {
  // The end of the string and a digit weigh the same, and '~' weighs less than both, so "1.0~rc1"
  // sorts before "1.0". Letters come next and other characters last: in "1.0a" against "1.0+" the
  // weights are 97 and 299.
  if (c == '\0' || isDigit(c)) return 0;
  if (c == '~') return -1;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return c;
  return c + 256;
}

// Compares runs of non-digits and runs of digits in turn. Only the sign of the result has a
// meaning, since it may be a raw difference of weights or digits.
int compareVersionPart(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  auto at = [](const std::string& s, size_t k) { return k < s.size() ? s[k] : '\0'; };
  while (i < a.size() || j < b.size()) {
    // Every non-digit has a weight other than 0, so if just one side still has one, the difference
    // returns at once. Both indexes therefore move on only over equal weights.
    while ((i < a.size() && !isDigit(a[i])) || (j < b.size() && !isDigit(b[j]))) {
      int diff = versionOrder(at(a, i)) - versionOrder(at(b, j));
      if (diff != 0) return diff;
      ++i;
      ++j;
    }
    while (at(a, i) == '0') ++i;
    while (at(b, j) == '0') ++j;
    int firstDiff = 0;
    // Digits are compared without converting them, so a long run cannot overflow. For 10 against 9
    // firstDiff is negative, but the left side still has a digit, so it wins. firstDiff decides
    // only between runs of equal length.
    while (isDigit(at(a, i)) && isDigit(at(b, j))) {
      if (firstDiff == 0) firstDiff = at(a, i) - at(b, j);
      ++i;
      ++j;
    }
    if (isDigit(at(a, i))) return 1;
    if (isDigit(at(b, j))) return -1;
    if (firstDiff != 0) return firstDiff;
  }
  return 0;
}

// A version without an epoch gets 0, and one without a dash gets an empty revision.
struct VersionParts {
  unsigned long long epoch = 0;
  std::string upstream, revision;
};

VersionParts splitVersion(const std::string& version) {
  VersionParts parts;
  std::string rest = version;
  size_t colon = rest.find(':');
  // Only a prefix made wholly of digits is an epoch; otherwise the colon stays in the upstream
  // part. The limit of 18 digits keeps std::stoull from overflowing.
  if (colon != std::string::npos && colon > 0 && colon <= 18 &&
      rest.find_first_not_of("0123456789") == colon) {
    parts.epoch = std::stoull(rest.substr(0, colon));
    rest.erase(0, colon + 1);
  }
  // The last dash separates the revision, so "1:2.0-rc-3" gives epoch 1, upstream "2.0-rc" and
  // revision "3".
  size_t dash = rest.rfind('-');
  if (dash != std::string::npos) {
    parts.revision = rest.substr(dash + 1);
    rest.erase(dash);
  }
  parts.upstream = rest;
  return parts;
}

}  // namespace

// Negative, zero or positive as `a` is older than, equal to or newer than `b`. The epoch outranks
// the rest: "1:1.0" is newer than "2.0". Zero does not mean identical text, as "2.0" and "2.0-0"
// compare equal.
int compareVersions(const std::string& a, const std::string& b) {
  VersionParts x = splitVersion(a), y = splitVersion(b);
  if (x.epoch != y.epoch) return x.epoch < y.epoch ? -1 : 1;
  int order = compareVersionPart(x.upstream, y.upstream);
  return order != 0 ? order : compareVersionPart(x.revision, y.revision);
}

// Spaces and commas are not allowed in a name, which is what lets a depends list be split on them.
bool isValidPackageName(const std::string& name) {
  if (name.empty() || name.size() > kMaxNameSize || !isAlnum(name[0])) return false;
  for (char c : name)
    if (!isAlnum(c) && c != '.' && c != '_' && c != '+' && c != '-') return false;
  return true;
}

bool isValidVersion(const std::string& version) {
  if (version.empty() || version.size() > kMaxNameSize) return false;
  for (char c : version)
    if (!isAlnum(c) && c != '.' && c != '_' && c != '+' && c != '~' && c != ':' && c != '-') return false;
  return true;
}

// Reads the stored form, which is stricter than the source form: no comments, no blank lines and
// no spaces around the key. `info` is written only after the whole text has passed.
bool parseMetadata(const std::string& text, PackageInfo* info, std::string* error) {
  // The final newline is required so that the search for a line end in the loop always succeeds.
  if (text.size() > kMaxMetadataSize || text.empty() || text.back() != '\n') {
    *error = "bad metadata";
    return false;
  }
  PackageInfo parsed;
  std::set<std::string> seen;
  size_t pos = 0, lineNumber = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    ++lineNumber;
    if (lineNumber == 1) {
      if (line != kFormatLine) {
        *error = line.compare(0, 12, "vrp-format: ") == 0 ? "unknown package format \"" + line + "\""
                                                          : "bad metadata (no format line)";
        return false;
      }
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos || !isValidKey(line.substr(0, colon)) || !isValidText(line) ||
        (colon + 1 < line.size() && line[colon + 1] != ' ')) {
      *error = "bad metadata line " + std::to_string(lineNumber);
      return false;
    }
    std::string key = line.substr(0, colon);
    // Both "key:" and "key: " give an empty value; the bound keeps substr from starting past the
    // end of the line.
    std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
    if (!seen.insert(key).second) {
      *error = "metadata key \"" + key + "\" given twice";
      return false;
    }
    if (!applyField(key, value, &parsed, error)) return false;
  }
  if (parsed.name.empty()) {
    *error = "metadata without a name";
    return false;
  }
  // Copied field by field, so anything else `info` holds keeps its value.
  info->name = parsed.name;
  info->version = parsed.version;
  info->description = parsed.description;
  info->depends = parsed.depends;
  info->conffiles = parsed.conffiles;
  info->downgradeFloor = parsed.downgradeFloor;
  info->installedSize = parsed.installedSize;
  return true;
}

// Turns a hand-written source into the stored text. Each line is checked alone first, so that
// errors can name its number, and then the finished text goes through parseMetadata as a whole.
// `text` is set only on success.
bool metadataFromSource(const std::string& source, unsigned long long installedSize, std::string* text,
                        std::string* error) {
  // The keys in a fixed order: the same source always gives the same bytes.
  std::vector<std::pair<std::string, std::string>> fields;
  size_t pos = 0, lineNumber = 0;
  while (pos < source.size()) {
    size_t end = source.find('\n', pos);
    // The last line may lack its newline, unlike in the stored form.
    if (end == std::string::npos) end = source.size();
    std::string line = source.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    pos = end + 1;
    ++lineNumber;
    std::string stripped = trim(line);
    if (stripped.empty() || stripped[0] == '#') continue;
    size_t colon = stripped.find(':');
    std::string key = colon == std::string::npos ? "" : trim(stripped.substr(0, colon));
    std::string where = "line " + std::to_string(lineNumber);
    std::string lower = key;
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    if (colon == std::string::npos || key.empty()) {
      *error = where + ": expected \"key: value\", not \"" + stripped + "\"";
      return false;
    }
    // Tested before the general key check, so that "Name" gets the hint about case rather than the
    // list of allowed characters.
    if (lower != key && isValidKey(lower)) {
      *error = where + ": keys are lower-case: " + key;
      return false;
    }
    if (!isValidKey(key)) {
      *error = where + ": bad key \"" + key + "\" (lower-case letters, digits and -)";
      return false;
    }
    if (!isValidText(stripped)) {
      *error = where + ": control character in the line";
      return false;
    }
    if (key == "vrp-format" || key == "installed-size") {
      *error = where + ": \"" + key + "\" is written by vrp itself";
      return false;
    }
    if (std::find_if(std::begin(kSourceKeys), std::end(kSourceKeys),
                     [&key](const char* known) { return key == known; }) == std::end(kSourceKeys)) {
      *error = where + ": " + unknownKeyMessage(key);
      return false;
    }
    std::string value = trim(stripped.substr(colon + 1));
    if (key == "depends" && value.find_first_of("()<>=|") != std::string::npos) {
      *error = where + ": versions are not supported in depends, only package names: " + value;
      return false;
    }
    if (key == "depends" || key == "conffiles") {
      // Configuration files may be named as paths of the system ("/etc/x").
      std::string joined;
      // Lists are rewritten with single spaces, the only separator applyField splits on: "a, b"
      // becomes "a b". Leading slashes of configuration files are dropped, so "/etc/x" is stored
      // as "etc/x".
      for (std::string word : splitWords(value, key == "depends" ? " \t," : " \t")) {
        if (key == "conffiles") word.erase(0, word.find_first_not_of('/'));
        joined += (joined.empty() ? "" : " ") + word;
      }
      value = joined;
    }
    for (const auto& field : fields)
      if (field.first == key) {
        *error = where + ": \"" + key + "\" given twice";
        return false;
      }
    // A throwaway object: only the verdict is used here, and the value itself is kept in `fields`.
    PackageInfo check;
    if (!applyField(key, value, &check, error)) {
      *error = where + ": " + *error;
      return false;
    }
    fields.emplace_back(key, value);
  }
  std::string out = std::string(kFormatLine) + "\n";
  for (const char* known : kSourceKeys)
    for (const auto& field : fields)
      if (field.first == known) out += field.first + ": " + field.second + "\n";
  out += "installed-size: " + std::to_string(installedSize) + "\n";
  // Reading the result back ensures that whatever is written can be parsed. It also catches what
  // no single line shows: a missing name, a text over the size limit, or an installed size of more
  // than 18 digits.
  PackageInfo info;
  if (!parseMetadata(out, &info, error)) {
    if (out.size() > kMaxMetadataSize) *error = "metadata too long";
    return false;
  }
  // A floor equal to the version passes. With version 1.9 a floor of 1.10 is refused, since 10 is
  // the larger number.
  if (!info.downgradeFloor.empty() && compareVersions(info.downgradeFloor, info.version) > 0) {
    *error = "no-downgrade-below " + info.downgradeFloor + " is newer than the version " +
             (info.version.empty() ? "(none)" : info.version);
    return false;
  }
  *text = out;
  return true;
}

// Gives one spelling per entry, relative to the root: "./usr/bin/" as a directory becomes
// "usr/bin". `path` is set only on success.
bool canonicalEntryPath(const std::string& name, bool isDirectory, std::string* path, std::string* error) {
  std::string p = name;
  // Only one leading "./" is removed, and before the test for absolute names, so ".//etc" is still
  // refused as absolute and "././x" for its remaining ".".
  if (p.compare(0, 2, "./") == 0) p.erase(0, 2);
  if (isDirectory && !p.empty() && p.back() == '/') p.pop_back();
  if (p.empty()) {
    *error = "empty name";
    return false;
  }
  if (p[0] == '/') {
    *error = "absolute name \"" + name + "\"";
    return false;
  }
  if (p.size() > kMaxPathSize) {
    *error = "name too long";
    return false;
  }
  for (char c : p)
    if (isControl(c)) {
      *error = "control character in a name";
      return false;
    }
  for (const std::string& part : splitWords(p, "/")) {
    if (part == "..") {
      *error = "name with \"..\": \"" + name + "\"";
      return false;
    }
    if (part == ".") {
      *error = "name with \".\": \"" + name + "\"";
      return false;
    }
  }
  // splitWords skips empty parts, so doubled slashes need this test of their own. A trailing slash
  // left here belongs to a non-directory or was doubled.
  if (p.find("//") != std::string::npos || p.back() == '/') {
    *error = "bad name \"" + name + "\"";
    return false;
  }
  // Compared after "./" is gone, so "./.VRPINFO" is refused as well, while the same name inside a
  // subdirectory is allowed.
  if (p == kInfoMember || p == kSumMember) {
    *error = "reserved name \"" + name + "\"";
    return false;
  }
  *path = p;
  return true;
}

bool checkLinkTarget(const std::string& path, const std::string& target, std::string* error) {
  if (target.empty() || target.size() > kMaxPathSize) {
    *error = "bad symbolic link target for \"" + path + "\"";
    return false;
  }
  for (char c : target)
    if (isControl(c)) {
      *error = "control character in the link target of \"" + path + "\"";
      return false;
    }
  if (target[0] == '/') return true;
  // Depth of the link's own directory below the root.
  long depth = long(splitWords(path, "/").size()) - 1;
  for (const std::string& part : splitWords(target, "/")) {
    if (part == ".") continue;
    depth += part == ".." ? -1 : 1;
    // Checked after each part, not just at the end. From depth 2, "../../etc" goes 1, 0, 1 and
    // passes, while "../../../usr" reaches -1 and is refused although it would end at 0.
    if (depth < 0) {
      *error = "symbolic link \"" + path + "\" points outside the root (\"" + target + "\")";
      return false;
    }
  }
  return true;
}

}  // namespace vrp
