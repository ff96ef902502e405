// The report's lines as a DFXML document (dfxml.h).
#include "scan-archive/dfxml.h"

#include <cstdint>
#include <limits>
#include <set>

#include "platform/run/command_output.h"

namespace scan {
namespace {

constexpr std::uint64_t kRecordBytes = 512;
// How deep the members of a line are followed into the document: scan-archive's own go three
// deep; a line given to --from may nest without end.
constexpr int kMaxDepth = 8;

const Json& Member(const Json& object, const char* key) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  const auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

// A member's name as an XML name, as scan-archive's own are; a name in a line given to --from
// that is none, or one of the names XML keeps for itself ("xmlns" among them), is left out with
// its member.
bool IsXmlName(const std::string& key) {
  const auto letter = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  };
  if (key.empty() || !letter(key.front())) return false;
  if (key.size() >= 3 && (key[0] | 0x20) == 'x' && (key[1] | 0x20) == 'm' &&
      (key[2] | 0x20) == 'l') {
    return false;
  }
  for (const char c : key) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.') return false;
  }
  return true;
}

std::string ScalarText(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  return value.dump();
}

// One item of a list member: "findings" gives "finding", "errors" "error", "notes" "note".
std::string Singular(const std::string& key) {
  return key.size() > 1 && key.back() == 's' ? key.substr(0, key.size() - 1) : key;
}

// A JSON object as an element of scan-archive's namespace: its scalar members as attributes, an
// object member as an element of its own, each item of a list member as an element named by the
// singular of the list's name (a scalar item as its text). Null members are left out, and so are
// those of `skip`.
void AppendElement(std::string& out, const std::string& name, const Json& object,
                   std::size_t indent, int depth, const std::set<std::string>& skip = {}) {
  const std::string pad(indent, ' ');
  std::string attributes, children;
  for (const auto& [key, value] : object.items()) {
    if (value.is_null() || skip.count(key) != 0 || !IsXmlName(key)) continue;
    if (value.is_primitive()) {
      attributes += " " + key + "='" + XmlText(ScalarText(value)) + "'";
    } else if (depth < kMaxDepth && value.is_object()) {
      AppendElement(children, key, value, indent + 2, depth + 1);
    } else if (depth < kMaxDepth && value.is_array()) {
      const std::string item_name = Singular(key);
      for (const Json& item : value) {
        if (item.is_object()) {
          AppendElement(children, item_name, item, indent + 2, depth + 1);
        } else if (item.is_primitive() && !item.is_null()) {
          children += pad + "  <bootav:" + item_name + ">" + XmlText(ScalarText(item)) +
                      "</bootav:" + item_name + ">\n";
        }
      }
    }
  }
  out += pad + "<bootav:" + name + attributes;
  out += children.empty() ? "/>\n" : ">\n" + children + pad + "</bootav:" + name + ">\n";
}

std::string HashDigest(const std::string& type, const Json& value, std::size_t indent) {
  return std::string(indent, ' ') + "<hashdigest type='" + type + "'>" +
         XmlText(value.get<std::string>()) + "</hashdigest>\n";
}

// A container's media as its drive serves them: their digests as <hashdigest>s (of the sectors
// in order, what a raw image of them hashes to), and the MD5 the container stores of them with
// whether it matches. "" for a line that has none.
std::string MediaElement(const Json& line) {
  std::string attributes, digests;
  for (const char* type : {"md5", "sha256"}) {
    const Json& digest = Member(line, ("media_" + std::string(type)).c_str());
    if (digest.is_string()) digests += HashDigest(type, digest, 6);
  }
  const Json& stored = Member(line, "media_md5_stored");
  if (stored.is_string()) attributes += " md5_stored='" + XmlText(stored.get<std::string>()) + "'";
  const Json& matches = Member(line, "media_md5_matches");
  if (matches.is_boolean()) attributes += " md5_matches='" + ScalarText(matches) + "'";
  if (attributes.empty() && digests.empty()) return "";
  return "    <bootav:media" + attributes +
         (digests.empty() ? "/>\n" : ">\n" + digests + "    </bootav:media>\n");
}

std::string Version() {
  const std::string text = pc::VersionText("scan-archive");
  const std::string first = text.substr(0, text.find('\n'));
  const std::size_t space = first.find(' ');
  return space == std::string::npos ? first : first.substr(space + 1);
}

// "boot-record@0", "track0@6"; a hidden block on another drive, which has no place on this
// medium, "hidden-block@elsewhere".
std::string RecordName(const Json& record) {
  const Json& kind = Member(record, "kind");
  const Json& lba = Member(record, "lba");
  return (kind.is_string() ? kind.get<std::string>() : std::string("record")) + "@" +
         (lba.is_number_unsigned() ? lba.dump() : std::string("elsewhere"));
}

}  // namespace

std::string XmlText(std::string_view bytes, bool* exact) {
  const std::string raw(bytes);
  const bool utf8 = IsUtf8(raw);
  const std::string text = utf8 ? raw : PathText(raw);
  bool kept = utf8;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '&':
        out += "&amp;";
        continue;
      case '<':
        out += "&lt;";
        continue;
      case '>':
        out += "&gt;";
        continue;
      case '\'':
        out += "&apos;";
        continue;
      case '"':
        out += "&quot;";
        continue;
      case '\t':
      case '\n':
      case '\r':
        out += "&#" + std::to_string(c) + ";";
        continue;
      default:
        break;
    }
    if (c < 0x20) {
      out += "\xE2\x90";  // U+2400 + c, SYMBOL FOR NULL onwards
      out += static_cast<char>(0x80 + c);
      kept = false;
    } else if (c == 0xEF && i + 2 < text.size() && text[i + 1] == '\xBF' &&
               (text[i + 2] == '\xBE' || text[i + 2] == '\xBF')) {
      out += "\xEF\xBF\xBD";
      i += 2;
      kept = false;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (exact != nullptr) *exact = kept;
  return out;
}

std::string CommandLineText(const std::vector<std::string>& words) {
  static constexpr std::string_view kPlain =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_@%+=:,./-";
  std::string line;
  for (const std::string& word : words) {
    if (!line.empty()) line += ' ';
    if (!word.empty() && word.find_first_not_of(kPlain) == std::string::npos) {
      line += word;
      continue;
    }
    line += '\'';
    for (const char c : word) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += '\'';
  }
  return line;
}

std::string DfxmlDocument::Head(const std::string& command_line, const std::string& start_time) {
  return "<?xml version='1.0' encoding='UTF-8'?>\n"
         "<dfxml\n"
         "  xmlns='http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML'\n"
         "  xmlns:dc='http://purl.org/dc/elements/1.1/'\n"
         "  xmlns:bootav='" +
         std::string(kBootavNamespace) +
         "'\n"
         "  version='1.0'>\n"
         "  <metadata>\n"
         "    <dc:type>Disk Image Archive</dc:type>\n"
         "  </metadata>\n"
         "  <creator version='1.0'>\n"
         "    <program>scan-archive</program>\n"
         "    <version>" +
         XmlText(Version()) +
         "</version>\n"
         "    <execution_environment>\n"
         "      <command_line>" +
         XmlText(command_line) +
         "</command_line>\n"
         "      <start_time>" +
         XmlText(start_time) +
         "</start_time>\n"
         "    </execution_environment>\n"
         "  </creator>\n";
}

std::string DfxmlDocument::Image(const Json& line) {
  const std::string path = LinePath(line).value_or("");
  bool exact = true;
  std::string out =
      "  <source>\n    <image_filename>" + XmlText(path, &exact) + "</image_filename>\n";
  for (const char* type : {"md5", "sha1", "sha256"}) {
    if (Member(line, type).is_string()) out += HashDigest(type, Member(line, type), 4);
  }
  out += MediaElement(line);
  // The name as the lines give it is in <image_filename>; its bytes where that cannot say them.
  Json image = Json::object();
  if (!exact) image["path_hex"] = Hex(path);
  static const std::set<std::string> kElsewhere{
      "path",    "path_hex", "md5",       "sha1",         "sha256",           "records",
      "reports", "error",    "media_md5", "media_sha256", "media_md5_stored", "media_md5_matches"};
  if (line.is_object()) {
    for (const auto& [key, value] : line.items()) {
      if (kElsewhere.count(key) == 0) image[key] = value;
    }
  }
  AppendElement(out, "image", image, 4, 1);
  out += "  </source>\n";

  const Json& records = Member(line, "records");
  if (!records.is_array() || records.empty()) return out;
  out += "  <volume offset='0'>\n    <sector_size>512</sector_size>\n";
  for (const Json& record : records) {
    if (!record.is_object()) continue;
    out += "    <fileobject>\n      <filename>" + XmlText(RecordName(record)) + "</filename>\n";
    out += "      <id>" + std::to_string(next_id_++) + "</id>\n      <name_type>v</name_type>\n";
    const Json& lba = Member(record, "lba");
    const Json& sha256 = Member(record, "sha256");
    // Only a record that was read is placed: its bytes at that offset have the digest given.
    if (sha256.is_string() && lba.is_number_unsigned() &&
        lba.get<std::uint64_t>() <= std::numeric_limits<std::uint64_t>::max() / kRecordBytes) {
      out +=
          "      <filesize>512</filesize>\n      <byte_runs>\n        <byte_run file_offset='0' "
          "img_offset='" +
          std::to_string(lba.get<std::uint64_t>() * kRecordBytes) +
          "' len='512'/>\n      </byte_runs>\n" + HashDigest("sha256", sha256, 6);
    }
    AppendElement(out, "record", record, 6, 2, {"sha256"});
    out += "    </fileobject>\n";
  }
  out += "  </volume>\n";
  return out;
}

std::string DfxmlDocument::Tail() {
  return "</dfxml>\n";
}

}  // namespace scan
