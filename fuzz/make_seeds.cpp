// Writes the seed corpora under fuzz/corpus/<target>/ (run by scripts/fuzz --seeds; the output
// is committed). Seeds are small, real inputs: the files the agent meets, made the way their
// writers make them.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>


#include "core/json.hpp"
#include "core/plist.hpp"
#include "keychain/partitions.hpp"
#include "testing/pki.hpp"

namespace {

namespace fs = std::filesystem;
using vorrel::core::Json;

// Set once by main before the first write; the helpers below build their paths from it.
fs::path root;

// Creates the missing folders and replaces a file of the same name, so a rerun over an existing
// corpus overwrites it. Target "plist" and name "binary" in folder "corpus" give
// root/corpus/plist/binary.
void write(const std::string& folder, const std::string& target, const std::string& name, const std::string& bytes) {
    const fs::path path = root / folder / target / name;
    fs::create_directories(path.parent_path());
    // Binary mode keeps the bytes exact where text mode would translate line ends. The temporary
    // stream closes the file at the end of the statement.
    std::ofstream(path, std::ios::binary) << bytes;
}

void seed(const std::string& target, const std::string& name, const std::string& bytes) {
    write("corpus", target, name, bytes);
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Lays out a process area: a four-byte count in the machine's byte order, the executable path, NUL
// padding, the arguments each ended by a NUL, then two environment strings. The list must not be
// empty, because its first element also serves as the path.
std::string area(const std::vector<std::string>& arguments) {
    std::uint32_t count = static_cast<std::uint32_t>(arguments.size());
    std::string bytes(sizeof count, '\0');
    std::memcpy(bytes.data(), &count, sizeof count);
    bytes += arguments.front();
    // The first NUL ends the path and the other two are padding, which a reader has to skip before
    // the first argument.
    bytes.append(3, '\0');
    for (const auto& argument : arguments) bytes += argument + '\0';
    // The environment strings are not included in the count, so a reader that ran past it would
    // return them as arguments.
    return bytes + "PATH=/usr/bin" + '\0' + "HOME=/Users/ana" + '\0';
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: make_seeds FUZZ_DIR\n";
        return 2;
    }
    root = argv[1];

    // partitions: description texts, and property lists as the bytes of a description.
    const Json partitions = {{"Partitions", Json::array({"apple-tool:", "apple:", "teamid:EQHXZ8M8AV"})}};
    seed("partitions", "description-hex", vorrel::keychain::partitionDescription({"apple-tool:", "apple:"}));
    // This list already holds the partition that the fuzz entry adds, so it covers the case where
    // the addition must not create a duplicate. The next two seeds lack it and take the path that
    // really adds.
    seed("partitions", "plist-xml", vorrel::core::plistXml(partitions));
    seed("partitions", "plist-xml-extra-keys",
         vorrel::core::plistXml({{"Partitions", Json::array({"apple:"})}, {"Other", 1}, {"Flag", true}}));
    seed("partitions", "plist-empty-list", vorrel::core::plistXml({{"Partitions", Json::array()}}));
    seed("partitions", "odd-hex", "3c3f786d6c");

    // process_arguments: the areas of Chrome instances.
    const std::string chrome = "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome";
    seed("process_arguments", "plain", area({chrome}));
    seed("process_arguments", "data-directory-equals",
         area({chrome, "--user-data-dir=/Users/ana/Library/Application Support/Vorrel/Chrome Profiles/x", "--restore-last-session"}));
    // The option and its value are two arguments here, and the value is relative with a trailing
    // slash, while the entry requires an absolute directory without one.
    seed("process_arguments", "data-directory-separate", area({chrome, "--user-data-dir", "relative/../dir/", "--profile-directory=Profile 1"}));
    seed("process_arguments", "utf8", area({chrome, "--user-data-dir=/Users/Íñigo/Perfiles ñ"}));

    // record: configuration records.
    seed("record", "paired",
         Json{{"token", "tok"}, {"agentId", "agent-1"}, {"mapping", {{"1a2b3c4d-0000-4000-8000-000000000001", "Profile 1"}}},
              {"installed", Json::object()}, {"ownedCertificates", Json::array({"ab12"})}, {"isolationRequested", true},
              {"isolationVersion", 1}, {"ruleRevisions", {{"p", 2}}}, {"previousRules", {{"Default", nullptr}}}}
             .dump());
    // Edge values for the round trip: the largest unsigned 64-bit integer, a negative zero, a
    // subnormal double and a surrogate pair that makes one character. The raw literal leaves the
    // backslash escapes for the JSON parser.
    seed("record", "numbers", R"({"a":[1,-2,3.5e300,18446744073709551615,-0.0,1e-320],"b":"\u00e9\ud83d\ude00"})");

    // local_state, preferences: what a real Chromium wrote is not copied here: the replay test and
    // scripts/fuzz take it from tests/fixtures/chromium-156.
    seed("local_state", "small",
         Json{{"profile", {{"info_cache", {{"Default", {{"name", "Personal"}}}, {"Profile 1", {{"name", "Uno"}}}}},
                           {"last_used", "Profile 1"}, {"last_active_profiles", Json::array({"Profile 1", "Default"})},
                           {"profiles_order", Json::array({"Default", "Profile 1", "Profile 9"})}}},
              {"os_crypt", {{"encrypted_key", "RFBBUEk="}}}}
             .dump());
    // The document already has a rule with another subject and no issuer, so writing the rules
    // meets existing content rather than an empty profile.
    seed("preferences", "with-rules",
         R"({"profile":{"content_settings":{"exceptions":{"auto_select_certificate":{"https://pasarela.clave.gob.es:443,*":{"setting":{"filters":[{"SUBJECT":{"CN":"OTRA"}}]}}}}}}})");

    // plan: a plan, a NUL byte, a record.
    const Json plan = {{"assignments", Json::array({{{"profile_id", "p1"}, {"certificate_id", "c1"}, {"fingerprint", "f1"}},
                                                    {{"profile_id", "p2"}, {"certificate_id", "c2"}, {"fingerprint", "f2"}}})},
                       {"releases", Json::array({{{"profile_id", "p3"}, {"certificate_id", "c3"}, {"fingerprint", "f3"},
                                                  {"release_token", "r3"}}})}};
    // The two assignments differ in state: p1 has its planned c1 installed, while p2 still has
    // c-old where the plan says c2, so p2 must come out as pending. Only f1 is listed as owned.
    const Json config = {{"installed", {{"p1", "c1"}, {"p2", "c-old"}}}, {"ruleRevisions", {{"p1", 2}, {"p2", 1}}},
                         {"ownedCertificates", Json::array({"f1"})}};
    // The NUL is added as a one-character string because appending the literal "\0" would add
    // nothing.
    seed("plan", "plan-and-record", plan.dump() + std::string(1, '\0') + config.dump());
    // Without a separator the entry uses an empty record, so nothing is installed and both
    // assignments must be pending.
    seed("plan", "plan-only", plan.dump());

    // bundle: real PKCS#12 files, as OpenSSL writes them, with the bundles' pass phrase.
    vorrel::testing::TestAuthority authority("Vorrel Test Issuer");
    // The pass phrase is the one the fuzz entry sends, so this file can be opened and the refusal
    // has to come later. The next seed uses another phrase and covers the failure to open.
    seed("bundle", "identity", vorrel::testing::pkcs12(authority.issueClient("ANA UNO"), "frase-1"));
    seed("bundle", "other-pass-phrase", vorrel::testing::pkcs12(authority.issueClient("BEA DOS"), "otra"));
    // Inputs that once broke a property; the replay keeps them fixed.
    write("regressions", "bundle", "mac-iterations-2e31",
          vorrel::testing::withMacIterations(vorrel::testing::pkcs12(authority.issueClient("CARLOS TRES"), "frase-1"), 0x7fffffff));

    // plist: launchers' Info.plist and the launchd agents, XML; a binary list.
    const Json info = {{"CFBundleIdentifier", "es.vorrel.profile.1a2b"}, {"CFBundleName", "Vorrel · Trabajo"},
                       {"CFBundleExecutable", "launch"}, {"CFBundlePackageType", "APPL"}, {"LSUIElement", true}};
    seed("plist", "info-plist", vorrel::core::plistXml(info));
    seed("plist", "launch-agent",
         vorrel::core::plistXml({{"Label", "es.vorrel.certificates"}, {"ProgramArguments", Json::array({"/x", "sync"})},
                                 {"RunAtLoad", true}, {"StartInterval", 10}, {"ProcessType", "Background"}}));
    // The length is given because the literal contains NULs: without it the string would stop
    // after 18 of the 50 bytes. It has to change together with the bytes.
    seed("plist", "binary", std::string("bplist00\xd1\x01\x02Q" "aQb\x08\x0b\x0d\x00\x00\x00\x00\x00\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x0f", 50));
    return 0;
}
