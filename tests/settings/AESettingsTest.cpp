/*
 * Tests TAESettings::LoadFrom, which reads an INI file with a given decimal separator and program
 * folder. When the file is missing, defaults are used and a full default file is written with CR
 * LF endings. A file that exists is only read, and keys it lacks keep their defaults. The cases
 * trace conversions, clamps and derived values, the errors raised, and how non-ASCII text survives
 * encodings and a write-then-read round trip.
 */
#include "AESettings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>

#include "AEErrors.h"
#include "AEProtocol.h"
#include "common/AETestTemp.h"
#include "settings/AEUnmarkedIni.h"

namespace {

class Settings : public testing::Test {
 protected:
  // Writes the bytes exactly as given, replacing the previous file; since loading leaves an
  // existing file untouched, the result reflects only this text plus defaults.
  TAESettings LoadText(const std::string& text, char sep = '.') {
    WriteFileBytes(FIni, text);
    TAESettings s;
    s.LoadFrom(FIni.string(), FExeFolder, sep);
    return s;
  }
  TAETempDir FDir;
  std::filesystem::path FIni = FDir.Path() / "Velkarn.ini";
  // Ends with the path delimiter, so the default DataRoot is this folder plus "Data" with no
  // separator added.
  std::string FExeFolder = FDir.Str() + PathDelimiter();
};

}  // namespace

TEST_F(Settings, MissingFileGivesDefaultsAndIsWritten) {
  TAESettings s;
  s.LoadFrom(FIni.string(), FExeFolder, '.');
  EXPECT_EQ(s.AgentId, 1);
  EXPECT_EQ(s.Channels, 16);
  EXPECT_EQ(s.HitsPerSecPerChannel, 5.0);
  EXPECT_EQ(s.SampleRateHz, 2000000u);
  EXPECT_EQ(s.SamplesPerHit, 4096);
  EXPECT_EQ(s.DataRoot, FExeFolder + "Data");
  EXPECT_EQ(s.UdpPort, 47100);
  EXPECT_EQ(s.WaveServerPort, 47101);
  EXPECT_EQ(s.Source, "sim");
  EXPECT_EQ(s.Transport, "udp");
  EXPECT_EQ(s.AudioDevice, -1);
  EXPECT_EQ(s.PreTriggerSamples, 512);
  EXPECT_EQ(s.DeadTimeMs, 250);
  EXPECT_EQ(s.MqttUrl, kDefaultMqttUrl);
  EXPECT_EQ(s.ConsoleUrl, kDefaultConsoleUrl);
  EXPECT_TRUE(s.MqttSendWaves);
  EXPECT_EQ(s.MqttKeepAliveSec, 20);
  // 3.0517578125e-06 equals 10 / 32768 / 100; EXPECT_DOUBLE_EQ allows a few units in the last
  // place, while the threshold uses an absolute tolerance.
  EXPECT_DOUBLE_EQ(s.VoltsPerCount(), 3.0517578125e-06);
  EXPECT_NEAR(s.ThresholdV(), 1e-4, 1e-12);

  // Source, AudioDevice, the [Audio] keys and ConsoleUrl have defaults above but are not written,
  // while empty FailChannels, User and Password are; each section ends with an empty line.
  const std::string expected =
      "[Agent]\r\nAgentId=1\r\nChannels=16\r\nHitsPerSecPerChannel=5\r\nSampleRateHz=2000000\r\n"
      "SamplesPerHit=4096\r\nDataRoot=" + FExeFolder + "Data\r\nRetentionHours=24\r\n\r\n"
      "[Network]\r\nUdpHost=127.0.0.1\r\nUdpPort=47100\r\nWaveServerPort=47101\r\nPingIntervalSec=60\r\n"
      "Transport=udp\r\n\r\n"
      "[Simulation]\r\nCrackShare=0.15\r\nLeakShare=0.25\r\nForeignShare=0.05\r\nFailChannels=\r\n"
      "FailAfterSec=120\r\n\r\n"
      "[Parametric]\r\nIntervalMs=1000\r\nPressureBaseBar=40\r\nPressureSwingBar=20\r\nPressureCycleSec=180\r\n"
      "TemperatureBaseC=25\r\n\r\n"
      "[Sensor]\r\nThresholdDb=40\r\nPreampDb=40\r\nDaqFullScaleV=10\r\n\r\n"
      "[Mqtt]\r\nUrl=wss://broker.kivu.invalid/mqtt\r\nUser=\r\nPassword=\r\nSendWaves=1\r\nMaxWavesPerSec=5\r\n"
      "KeepAliveSec=20\r\n\r\n";
  EXPECT_EQ(ReadFileBytes(FIni), expected);
}

TEST_F(Settings, CommaLocaleWritesCommas) {
  TAESettings s;
  s.LoadFrom(FIni.string(), FExeFolder, ',');
  // With ',' fractions are written with a comma, and reading the text back with ',' recovers 0.15.
  EXPECT_NE(ReadFileBytes(FIni).find("CrackShare=0,15\r\n"), std::string::npos);
  const TAESettings again = LoadText(ReadFileBytes(FIni), ',');
  EXPECT_EQ(again.CrackShare, 0.15);
}

TEST_F(Settings, ExistingFileIsNeverChanged) {
  const std::string text = "[Agent]\nChannels=4\n";
  const TAESettings s = LoadText(text);
  EXPECT_EQ(s.Channels, 4);
  EXPECT_EQ(s.SamplesPerHit, 4096);
  // The LF-only text comes back byte for byte: no missing keys appended, no line endings
  // converted.
  EXPECT_EQ(ReadFileBytes(FIni), text);
}

struct TValueCase {
  const char* Name;
  std::string Ini;
  std::function<void(const TAESettings&)> Check;
};

TEST_F(Settings, ValueConversionsAndFixUps) {
  // $1F and 0x1F both give 31; 65538 is 0x10002, so keeping the low 16 bits gives 2; non-numeric
  // text keeps the default; SampleRateHz=-1 is kept as the 32-bit pattern 0xFFFFFFFF; SendWaves is
  // true for any nonzero integer, and 'false', being no integer, keeps the default true;
  // KeepAliveSec is clamped to 5..600.
  const TValueCase cases[] = {
      {"hex $", "[Agent]\nAgentId=$1F\n", [](auto& s) { EXPECT_EQ(s.AgentId, 31); }},
      {"hex 0x", "[Agent]\nAgentId=0x1F\n", [](auto& s) { EXPECT_EQ(s.AgentId, 31); }},
      {"low 16 bits", "[Agent]\nAgentId=65538\n", [](auto& s) { EXPECT_EQ(s.AgentId, 2); }},
      {"bad int", "[Agent]\nAgentId=abc\n", [](auto& s) { EXPECT_EQ(s.AgentId, 1); }},
      {"negated hex below range", "[Agent]\nRetentionHours=-$FFFFFFFF\n[Network]\nUdpPort=-$FFFFF8A5\n",
       [](auto& s) {
         // Negated, $FFFFFFFF and $FFFFF8A5 fall below INT32_MIN, so both keys keep their defaults
         // rather than wrapping; -$80000000 is exactly INT32_MIN and is kept.
         EXPECT_EQ(s.RetentionHours, 24);
         EXPECT_EQ(s.UdpPort, 47100);
       }},
      {"negated hex at range end", "[Agent]\nRetentionHours=-$80000000\n",
       [](auto& s) { EXPECT_EQ(s.RetentionHours, INT32_MIN); }},
      {"float", "[Agent]\nHitsPerSecPerChannel=2.5\n", [](auto& s) { EXPECT_EQ(s.HitsPerSecPerChannel, 2.5); }},
      {"bad float", "[Agent]\nHitsPerSecPerChannel=fast\n",
       [](auto& s) { EXPECT_EQ(s.HitsPerSecPerChannel, 5.0); }},
      {"float two signs", "[Agent]\nHitsPerSecPerChannel=+-8\n[Simulation]\nCrackShare=+-0.15\n",
       [](auto& s) {
         // A second sign makes the float invalid, so both keys fall back; CrackShare's default
         // happens to be 0.15 as well.
         EXPECT_EQ(s.HitsPerSecPerChannel, 5.0);
         EXPECT_EQ(s.CrackShare, 0.15);
       }},
      {"rate 32 bits", "[Agent]\nSampleRateHz=-1\n", [](auto& s) { EXPECT_EQ(s.SampleRateHz, 0xFFFFFFFFu); }},
      {"send waves 0", "[Mqtt]\nSendWaves=0\n", [](auto& s) { EXPECT_FALSE(s.MqttSendWaves); }},
      {"send waves 2", "[Mqtt]\nSendWaves=2\n", [](auto& s) { EXPECT_TRUE(s.MqttSendWaves); }},
      {"send waves word", "[Mqtt]\nSendWaves=false\n", [](auto& s) { EXPECT_TRUE(s.MqttSendWaves); }},
      {"keepalive low", "[Mqtt]\nKeepAliveSec=1\n", [](auto& s) { EXPECT_EQ(s.MqttKeepAliveSec, 5); }},
      {"keepalive high", "[Mqtt]\nKeepAliveSec=3600\n", [](auto& s) { EXPECT_EQ(s.MqttKeepAliveSec, 600); }},
      {"pretrigger", "[Audio]\nPreTriggerSamples=4\nDeadTimeMs=-5\n",
       [](auto& s) {
         // A PreTriggerSamples of 4 is raised to 16 and a negative DeadTimeMs becomes 0.
         EXPECT_EQ(s.PreTriggerSamples, 16);
         EXPECT_EQ(s.DeadTimeMs, 0);
       }},
      {"audio mode", "[Agent]\nSource=  AUDIO \nChannels=8\nSamplesPerHit=100\n",
       [](auto& s) {
         // Source is matched after trimming and ignoring case; audio mode then forces Channels to
         // 1 and raises SamplesPerHit from 100 to 1024.
         EXPECT_TRUE(s.IsAudio());
         EXPECT_EQ(s.Channels, 1);
         EXPECT_EQ(s.SamplesPerHit, 1024);
       }},
      {"sim keeps", "[Agent]\nSource=Simulator\nChannels=8\nSamplesPerHit=100\n",
       [](auto& s) {
         // FailChannels in the next cases splits on commas, spaces and semicolons, skips empty
         // pieces, accepts $ hex and keeps duplicates and negatives in order.
         EXPECT_FALSE(s.IsAudio());
         EXPECT_EQ(s.Channels, 8);
         EXPECT_EQ(s.SamplesPerHit, 100);
       }},
      {"fail channels", "[Simulation]\nFailChannels=3, 5;;7\n",
       [](auto& s) { EXPECT_EQ(s.FailChannels, (std::vector<std::int32_t>{3, 5, 7})); }},
      {"fail channels hex and dup", "[Simulation]\nFailChannels=$2 2 -1\n",
       [](auto& s) { EXPECT_EQ(s.FailChannels, (std::vector<std::int32_t>{2, 2, -1})); }},
      {"mqtt user id", "[Network]\nTransport= MQTT\n[Mqtt]\nUser=agent12\n",
       [](auto& s) {
         EXPECT_TRUE(s.IsMqtt());
         EXPECT_EQ(s.AgentId, 12);
       }},
      {"mqtt user Agent007", "[Network]\nTransport=mqtt\n[Mqtt]\nUser=Agent007\n",
       [](auto& s) { EXPECT_EQ(s.AgentId, 7); }},
      {"mqtt user agentX", "[Agent]\nAgentId=9\n[Network]\nTransport=mqtt\n[Mqtt]\nUser=agentX\n",
       [](auto& s) { EXPECT_EQ(s.AgentId, 9); }},
      {"mqtt user big", "[Network]\nTransport=mqtt\n[Mqtt]\nUser=agent65537\n",
       [](auto& s) { EXPECT_EQ(s.AgentId, 1); }},
      {"udp keeps id", "[Mqtt]\nUser=agent12\n", [](auto& s) { EXPECT_EQ(s.AgentId, 1); }},
      {"sign-in http cleared", "[Company]\nSignInLink=http://x/\n", [](auto& s) { EXPECT_EQ(s.SignInLink, ""); }},
      {"sign-in HTTPS kept", "[Company]\nSignInLink=HTTPS://x/\n",
       [](auto& s) { EXPECT_EQ(s.ConsoleLink(), "HTTPS://x/"); }},
      {"tenant", "[Company]\nId= Acme Corp. \nConsoleUrl=https://c/\n",
       [](auto& s) { EXPECT_EQ(s.ConsoleLink(), "https://c/?tenant=AcmeCorp"); }},
      {"tenant amp", "[Company]\nId=a_b-1\nConsoleUrl=https://c/?x=1\n",
       [](auto& s) { EXPECT_EQ(s.ConsoleLink(), "https://c/?x=1&tenant=a_b-1"); }},
      {"tenant dropped", "[Company]\nId=...\nConsoleUrl=https://c/\n",
       [](auto& s) { EXPECT_EQ(s.ConsoleLink(), "https://c/"); }},
  };
  for (const TValueCase& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Check(LoadText(c.Ini));
  }
}

// With ConsoleUrl empty the company id adds nothing. Otherwise the table shows the id appended as
// tenant= after '?', or after '&' when the URL already has a query, with spaces and dots removed
// ("Acme Corp." gives AcmeCorp, "..." gives no tenant) and '_' and '-' kept.
TEST_F(Settings, EmptyConsoleUrlGivesEmptyLink) {
  TAESettings s;
  s.ConsoleUrl = "";
  s.CompanyId = "acme";
  EXPECT_EQ(s.ConsoleLink(), "");
}

// Though the piece 3 is valid, the piece x makes the whole load throw EAEConvertError quoting it.
TEST_F(Settings, BadFailChannelsPieceRaisesAndWritesNothing) {
  std::filesystem::remove(FIni);
  TAESettings s;
  // A file that does not exist cannot carry the bad value, so write one and check the
  // error; the file stays as written.
  try {
    LoadText("[Simulation]\nFailChannels=3,x\n");
    FAIL() << "no error";
  } catch (const EAEConvertError& e) {
    EXPECT_STREQ(e.what(), "'x' is not a valid integer value");
  }
  EXPECT_EQ(ReadFileBytes(FIni), "[Simulation]\nFailChannels=3,x\n");
}

// Unlike non-numeric text, which falls back to a default, a negative Channels or SamplesPerHit
// throws EAEError whose message holds the key and value as written.
TEST_F(Settings, NegativeChannelsOrSamplesAreRefusedByName) {
  for (const char* key : {"Channels", "SamplesPerHit"}) {
    SCOPED_TRACE(key);
    try {
      LoadText(std::string("[Agent]\n") + key + "=-3\n");
      FAIL() << "no error";
    } catch (const EAEError& e) {
      EXPECT_NE(std::string(e.what()).find(std::string(key) + "=-3"), std::string::npos) << e.what();
    }
  }
}

// The INI path's folder does not exist, so writing the default file fails with EAEFileError
// instead of returning defaults.
TEST_F(Settings, UnwritableFolderRaisesFileError) {
  TAESettings s;
  const std::string ini = FDir.Str("no/such/folder/Velkarn.ini");
  EXPECT_THROW(s.LoadFrom(ini, FExeFolder, '.'), EAEFileError);
}

// A directory at the file's path makes the read fail, also with EAEFileError.
TEST_F(Settings, UnreadableFileRaisesFileError) {
  std::filesystem::create_directories(FIni);  // a folder where the file should be
  TAESettings s;
  EXPECT_THROW(s.LoadFrom(FIni.string(), FExeFolder, '.'), EAEFileError);
}

// One user name saved by four editors: the same name whatever the encoding, where the
// platform can tell it (a byte-order mark, or on Linux well-formed UTF-8).
TEST_F(Settings, UserNameReadsAlikeInEveryEncoding) {
  const std::string user = "Agent\xC3\xB8" "42\xE2\x82\xAC";  // Agentø42€
  const std::u16string user16 = u"Agent\u00F842\u20AC";
  // UTF-16 LE starts with the mark FF FE, then stores each code unit low byte first.
  std::string utf16le = "\xFF\xFE";
  for (const char16_t c : u"[Mqtt]\r\nUser=" + user16 + u"\r\n") {
    utf16le.push_back(static_cast<char>(c & 0xFF));
    utf16le.push_back(static_cast<char>(c >> 8));
  }
  // How an unmarked file reads depends on the platform, so those two cases take their expected
  // user from this helper.
  const TUnmarkedIniUsers unmarked = UnmarkedIniUsers();
  const struct {
    const char* Name;
    std::string Bytes;
    std::string User;
  } cases[] = {
      {"UTF-8 with mark", "\xEF\xBB\xBF[Mqtt]\r\nUser=" + user + "\r\n", user},
      {"UTF-16 LE with mark", utf16le, user},
      {"UTF-8 without mark", "[Mqtt]\r\nUser=" + user + "\r\n", unmarked.FromUtf8},
      {"Windows-1252 without mark", "[Mqtt]\r\nUser=Agent\xF8" "42\x80\r\n", unmarked.FromWindows1252},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(LoadText(c.Bytes).MqttUser, c.User);
  }
}

// The file the node writes for itself gives back, at the next start, exactly the folder it
// was written from, whatever the folder's name and the system's code page.
TEST_F(Settings, AWrittenFileReadsBackEveryCharacterOfTheDataRoot) {
  const char* folders[] = {
      "Velkarn",
      "Caf\xC3\xA9 \xE2\x82\xAC",                                   // Café € (in code page 1252)
      "\xC5\x81\xC3\xB3\x64\xC5\xBA_\xE6\x95\xB0\xE6\x8D\xAE",    // Łódź_数据
      "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1",          // Ελλάδα
      "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",          // Привет
  };
  for (const char* folder : folders) {
    SCOPED_TRACE(folder);
    // Removing the file makes the first load write a fresh default file from exeFolder.
    std::filesystem::remove(FIni);
    const std::string exeFolder = FExeFolder + folder + PathDelimiter();
    TAESettings first;
    first.LoadFrom(FIni.string(), exeFolder, '.');
    ASSERT_EQ(first.DataRoot, exeFolder + "Data");
    TAESettings second;
    // Loaded from another program folder, DataRoot can match exeFolder + "Data" only by being read
    // back from the written file with every character intact.
    second.LoadFrom(FIni.string(), FExeFolder, '.');
    EXPECT_EQ(second.DataRoot, exeFolder + "Data");
    EXPECT_EQ(second.AgentId, 1);
    EXPECT_EQ(second.MqttUrl, kDefaultMqttUrl);
  }
}
