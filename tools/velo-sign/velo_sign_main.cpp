// velo-sign: signs a release for updaters that have the publisher's key.
//
//   velo-sign keygen --private FILE --public FILE
//       a new Ed25519 key pair: the private key as PEM, readable by its owner
//       only (an existing file is never replaced), the public key as base64 of
//       its 32 bytes, the text an administrator stores as "ReleasePublicKey"
//   velo-sign hash --release DIR
//       sets sha256="<hex>" on every <file path="..."> of DIR/Config.xml from
//       the file at that path below DIR
//   velo-sign sign --key FILE --release DIR
//       writes DIR/Config.xml.sig: base64 of the signature over Config.xml
//   velo-sign release --key FILE --release DIR
//       hash, then sign
//   velo-sign verify --public FILE --release DIR
//       checks the signature and every digest as the updater will
//
// Exit code 0 on success, 1 on failure (the reason on standard error), 2 for
// a wrong command line.

#include <cstdio>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "FileSystem.h"
#include "ProgramInfo.h"
#include "ReleaseTrust.h"
#include "UpdateSteps.h"

namespace {

constexpr const char* kReleaseFile = "Config.xml";
constexpr const char* kSignatureSuffix = ".sig";
constexpr const char* kHashAttribute = "sha256";

int Usage() {
  std::fprintf(stderr,
               "usage: velo-sign keygen --private FILE --public FILE\n"
               "       velo-sign hash --release DIR\n"
               "       velo-sign sign --key FILE --release DIR\n"
               "       velo-sign release --key FILE --release DIR\n"
               "       velo-sign verify --public FILE --release DIR\n");
  return 2;
}

int Fail(const std::string& why) {
  std::fprintf(stderr, "velo-sign: %s\n", why.c_str());
  return 1;
}

std::string Folder(const std::string& dir) { return os::WithTrailingSeparator(dir); }

int KeyGen(const std::string& privatePath, const std::string& publicPath) {
  std::optional<trust::PrivateKey> key = trust::PrivateKey::Generate();
  if (!key) return Fail("cannot generate a key pair");
  const std::optional<trust::PublicKey> pub = key->Public();
  const std::string pem = key->ToPem();
  if (!pub || pem.empty()) return Fail("cannot export the key pair");
  switch (os::CreateNewFile(privatePath, pem, os::FileMode::OwnerOnly)) {
    case os::NewFileResult::Created:
      break;
    case os::NewFileResult::Exists:
      return Fail(privatePath + " exists; a private key is never replaced");
    case os::NewFileResult::Failed:
      return Fail("cannot write " + privatePath);
  }
  const std::string text = trust::EncodeBase64(pub->Raw());
  if (!os::WriteFileAtomic(publicPath, text + "\n")) return Fail("cannot write " + publicPath);
  std::printf("%s\n", text.c_str());
  return 0;
}

struct LoadedRelease {
  pugi::xml_document doc;
  pugi::xml_node release;
};

bool LoadRelease(const std::string& path, LoadedRelease& out, std::string& why) {
  // Declaration, comments and white space are kept: the file is rewritten
  // with only the digests added.
  const unsigned flags = pugi::parse_default | pugi::parse_declaration | pugi::parse_comments | pugi::parse_ws_pcdata;
  const std::optional<std::string> text = os::ReadFile(path);
  if (!text) {
    why = "cannot read " + path;
    return false;
  }
  const pugi::xml_parse_result r = out.doc.load_buffer(text->data(), text->size(), flags);
  if (!r) {
    why = path + ": " + r.description();
    return false;
  }
  out.release = out.doc.child("release");
  if (!out.release) {
    why = path + " has no release element";
    return false;
  }
  return true;
}

int Hash(const std::string& dir) {
  const std::string configPath = Folder(dir) + kReleaseFile;
  LoadedRelease loaded;
  std::string why;
  if (!LoadRelease(configPath, loaded, why)) return Fail(why);
  int count = 0;
  for (pugi::xml_node file = loaded.release.child("file"); file; file = file.next_sibling("file")) {
    const std::string path = file.attribute("path").value();
    // The updater stops at the first entry without a path; so does the list.
    if (path.empty()) break;
    if (!IsContainedPath(path)) return Fail("the entry " + path + " leaves the release folder");
    const std::optional<std::string> hash = trust::Sha256FileHex(Folder(dir) + NormalisePath(path));
    if (!hash) return Fail("cannot read " + Folder(dir) + NormalisePath(path));
    pugi::xml_attribute attr = file.attribute(kHashAttribute);
    if (!attr) attr = file.append_attribute(kHashAttribute);
    attr.set_value(hash->c_str());
    ++count;
  }
  // Each node of the document level on a line of its own, as release files
  // are usually written; inside the root the file's own layout stays.
  std::ostringstream text;
  for (pugi::xml_node node : loaded.doc.children()) {
    node.print(text, "", pugi::format_raw, pugi::encoding_utf8);
    text << "\n";
  }
  if (!os::WriteFileAtomic(configPath, text.str())) return Fail("cannot write " + configPath);
  std::printf("%d file digests in %s\n", count, configPath.c_str());
  return 0;
}

int Sign(const std::string& keyPath, const std::string& dir) {
  const std::optional<std::string> pem = os::ReadFile(keyPath, 64 * 1024);
  if (!pem) return Fail("cannot read " + keyPath);
  const std::optional<trust::PrivateKey> key = trust::PrivateKey::FromPem(*pem);
  if (!key) return Fail(keyPath + " is no Ed25519 private key");
  const std::string configPath = Folder(dir) + kReleaseFile;
  const std::optional<std::string> release = os::ReadFile(configPath);
  if (!release) return Fail("cannot read " + configPath);
  const std::string signature = key->Sign(*release);
  if (signature.empty()) return Fail("cannot sign " + configPath);
  const std::string sigPath = configPath + kSignatureSuffix;
  if (!os::WriteFileAtomic(sigPath, trust::EncodeBase64(signature) + "\n")) return Fail("cannot write " + sigPath);
  std::printf("signed %s: %s\n", configPath.c_str(), sigPath.c_str());
  return 0;
}

int Verify(const std::string& publicPath, const std::string& dir) {
  const std::optional<std::string> text = os::ReadFile(publicPath, 4096);
  if (!text) return Fail("cannot read " + publicPath);
  const std::optional<trust::PublicKey> key = trust::PublicKey::FromBase64(*text);
  if (!key) return Fail(publicPath + " is not base64 of a 32-byte Ed25519 public key");
  const std::string configPath = Folder(dir) + kReleaseFile;
  const std::optional<std::string> release = os::ReadFile(configPath);
  const std::optional<std::string> signature = os::ReadFile(configPath + kSignatureSuffix, 4096);
  if (!release || !signature) return Fail("cannot read " + configPath + " and its signature");
  if (!key->VerifyBase64(*release, *signature)) return Fail("release signature invalid");
  LoadedRelease loaded;
  std::string why;
  if (!LoadRelease(configPath, loaded, why)) return Fail(why);
  int bad = 0;
  for (pugi::xml_node file = loaded.release.child("file"); file; file = file.next_sibling("file")) {
    const std::string path = file.attribute("path").value();
    if (path.empty()) break;
    const std::string expected = file.attribute(kHashAttribute).value();
    const std::optional<std::string> actual =
        IsContainedPath(path) ? trust::Sha256FileHex(Folder(dir) + NormalisePath(path)) : std::nullopt;
    if (!actual || !trust::SameSha256(*actual, expected)) {
      std::fprintf(stderr, "velo-sign: %s does not match its sha256\n", path.c_str());
      ++bad;
    }
  }
  if (bad) return 1;
  std::printf("%s: signature and digests verified\n", configPath.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // In UTF-8 on every system: folder and key names may hold any character.
  const std::vector<std::string> argument = os::ProgramArguments(argc, argv);
  const std::size_t count = argument.size();
  if (count < 2) return Usage();
  const std::string command = argument[1];
  std::map<std::string, std::string> args;
  for (std::size_t i = 2; i + 1 < count; i += 2) {
    const std::string& name = argument[i];
    if (name.rfind("--", 0) != 0) return Usage();
    args[name.substr(2)] = argument[i + 1];
  }
  if ((count - 2) % 2 != 0) return Usage();
  auto has = [&](std::initializer_list<const char*> names) {
    if (args.size() != names.size()) return false;
    for (const char* n : names)
      if (args.count(n) == 0 || args[n].empty()) return false;
    return true;
  };
  if (command == "keygen" && has({"private", "public"})) return KeyGen(args["private"], args["public"]);
  if (command == "hash" && has({"release"})) return Hash(args["release"]);
  if (command == "sign" && has({"key", "release"})) return Sign(args["key"], args["release"]);
  if (command == "release" && has({"key", "release"})) {
    const int r = Hash(args["release"]);
    return r != 0 ? r : Sign(args["key"], args["release"]);
  }
  if (command == "verify" && has({"public", "release"})) return Verify(args["public"], args["release"]);
  return Usage();
}
