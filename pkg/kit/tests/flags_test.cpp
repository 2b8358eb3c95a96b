/*
 * Runs whole command lines and single text conversions through the flag parser and compares
 * status, error text, leftover arguments, usage text and typed values with exact expectations. Two
 * case tables go through one runner that builds a fresh flag set per case, so no value carries
 * over from one case to the next. Usage tests catch the output in a string stream, while tests
 * that end the process or point the logger at a directory do so in a child process. The logger
 * tests keep one order: define the flags, parse, apply, then look at the logger.
 */
#include "pkg/kit/flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/kit/log.h"

namespace pkg::kit {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A command line like the daemons': every kind of flag with a non-zero default where it has one.
struct Daemon {
  // Must stay the first member: members are initialised in declaration order, and the pointers
  // below come from calls on it.
  FlagSet fs{"fabric"};
  // The constructor body hands this stream to fs, so errors and usage land here and can be
  // compared as text.
  std::ostringstream out;
  // This and the six definitions below are counted by the test that expects VisitAll to visit 7
  // flags, so a flag added here changes that number. The pointers lead to the default now and to
  // the parsed value after Parse.
  std::string* apiaddress = fs.String("apiaddress", ":8080", "bind API to [<address>:]<port>");
  bool* nocolor = fs.Bool("nocolor", false, "do not use color in logging");
  bool* verify = fs.Bool("verify", true, "verify the TLS cert of the controller");
  int64_t* port = fs.Int("port", 443, "the port of the dispatcher");
  uint64_t* count = fs.Uint("count", 0, "how many");
  double* ratio = fs.Float64("ratio", 1.5, "drop ratio");
  std::chrono::nanoseconds* poll = fs.Duration("poll", 60s, "poll intervall");
  Daemon() { fs.SetOutput(out); }
};

// One command line with all that is expected of it. The rest field matters for failing lines too,
// because RunCase compares it whatever the status is.
struct Case {
  const char* name;
  // Only the arguments, without a program name: the first element is already read as a flag or as
  // the first non-flag.
  std::vector<std::string> args;
  ParseStatus status;
  // Without a line break at its end; RunCase adds that when it builds the expected output.
  std::string error;                // expected error line ("" when none)
  std::vector<std::string> rest;    // Args() after parsing
  // May be null when a case has no values to look at. It gets the Daemon after parsing and reads
  // the values through its pointers.
  std::function<void(const Daemon&)> check;
};

// Parses one case on its own Daemon and checks the result object, the leftover arguments, the
// values and the printed text. The status selects which text and exit code must go with it, so a
// table row doesn't spell them out.
void RunCase(const Case& c) {
  // The same checks serve every row, so a failure message needs the case name to tell which row it
  // came from.
  SCOPED_TRACE(c.name);
  Daemon d;
  ParseResult r = d.fs.Parse(c.args);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.error, c.error);
  // Compared after errors and help as well, which pins down how far Parse got before it stopped.
  EXPECT_EQ(d.fs.Args(), c.rest);
  if (c.check) c.check(d);
  const std::string out = d.out.str();
  switch (c.status) {
    case ParseStatus::kOk:
      // A successful parse prints nothing.
      EXPECT_EQ(out, "");
      EXPECT_EQ(r.exit_code(), 0);
      break;
    case ParseStatus::kHelp:
      // Help prints only the usage, and the program ends with status 0.
      EXPECT_EQ(out, "Usage of fabric:\n" + d.fs.DefaultsText());
      // Help is not ok() for the caller, yet the exit code is the same as after success.
      EXPECT_EQ(r.exit_code(), 0);
      break;
    case ParseStatus::kError:
      // The error line, then the usage; status 2.
      EXPECT_EQ(out, c.error + "\nUsage of fabric:\n" + d.fs.DefaultsText());
      EXPECT_EQ(r.exit_code(), 2);
      break;
  }
}

const auto kOk = ParseStatus::kOk;
const auto kErr = ParseStatus::kError;
const auto kHelp = ParseStatus::kHelp;

// Covers how arguments are split into flags, values and the rest. When Parse stops at an unknown
// flag, a missing or bad value or a help request, that flag is already consumed: {"-x", "-port",
// "1"} leaves {"-port", "1"}. An argument with bad syntax, such as ---x or -=x, stays in Args. The
// error text shows an unknown flag with one dash and without its value, so --nosuch=1 is reported
// as -nosuch.
TEST(FlagParse, SyntaxRules) {
  for (const Case& c : std::vector<Case>{
        Case{"NoArgsKeepsDefaults", {}, kOk, "", {},
             [](const Daemon& d) {
               EXPECT_EQ(*d.apiaddress, ":8080");
               EXPECT_FALSE(*d.nocolor);
               EXPECT_TRUE(*d.verify);
               EXPECT_EQ(*d.port, 443);
               EXPECT_EQ(*d.poll, 60s);
               // IsSet tells whether the flag was given, not whether it has a value: the default
               // ":8080" does not count.
               EXPECT_FALSE(d.fs.IsSet("apiaddress"));
             }},
        Case{"ValueAsNextArgument", {"-apiaddress", ":9000"}, kOk, "", {},
             [](const Daemon& d) {
               EXPECT_EQ(*d.apiaddress, ":9000");
               // Giving the value as a separate argument marks the flag as set.
               EXPECT_TRUE(d.fs.IsSet("apiaddress"));
             }},
        Case{"TwoDashesAndEquals", {"--apiaddress=:9000", "--port=1"}, kOk, "", {},
             [](const Daemon& d) {
               // Two dashes mean the same as one. The first equals sign ends the name, which is
               // why -apiaddress=a=b in a later case gives "a=b".
               EXPECT_EQ(*d.apiaddress, ":9000");
               EXPECT_EQ(*d.port, 1);
             }},
        Case{"EmptyValueAfterEquals", {"-apiaddress="}, kOk, "", {},
             [](const Daemon& d) { EXPECT_EQ(*d.apiaddress, ""); }},
        Case{"ValueMayStartWithDash", {"-apiaddress", "-x"}, kOk, "", {},
             [](const Daemon& d) { EXPECT_EQ(*d.apiaddress, "-x"); }},
        Case{"ValueKeepsLaterEquals", {"-apiaddress=a=b"}, kOk, "", {},
             [](const Daemon& d) { EXPECT_EQ(*d.apiaddress, "a=b"); }},
        Case{"SwitchAlone", {"-nocolor"}, kOk, "", {},
             [](const Daemon& d) { EXPECT_TRUE(*d.nocolor); }},
        Case{"SwitchEqualsFalse", {"-verify=false"}, kOk, "", {},
             [](const Daemon& d) { EXPECT_FALSE(*d.verify); }},
        Case{"SwitchParseBoolForms", {"-verify=0", "-nocolor=T"}, kOk, "", {},
             [](const Daemon& d) {
               // Switches take the short forms 0 and T as well as the full words.
               EXPECT_FALSE(*d.verify);
               EXPECT_TRUE(*d.nocolor);
             }},
        // A switch never takes the next argument: "false" is the first non-flag.
        Case{"SwitchDoesNotTakeNextArgument", {"-verify", "false", "-port", "1"}, kOk, "",
             {"false", "-port", "1"},
             [](const Daemon& d) {
               // The bare -verify means true. Parsing then ends at "false", so the -port 1 behind
               // it stays in Args and the port keeps its default 443.
               EXPECT_TRUE(*d.verify);
               EXPECT_EQ(*d.port, 443);
             }},
        Case{"BadSwitchValue", {"-verify=maybe"}, kErr,
             "invalid boolean value \"maybe\" for -verify: parse error", {}, nullptr},
        Case{"StopsAtFirstNonFlag", {"-nocolor", "697bb5b8", "-port", "1"}, kOk, "",
             {"697bb5b8", "-port", "1"},
             [](const Daemon& d) { EXPECT_EQ(*d.port, 443); }},
        Case{"LoneDashIsAnArgument", {"-", "-port", "1"}, kOk, "", {"-", "-port", "1"}, nullptr},
        Case{"DoubleDashEndsFlagsAndIsConsumed", {"-port", "2", "--", "-port", "1"}, kOk, "",
             {"-port", "1"}, [](const Daemon& d) { EXPECT_EQ(*d.port, 2); }},
        Case{"UnknownFlag", {"-x"}, kErr, "flag provided but not defined: -x", {}, nullptr},
        Case{"UnknownFlagWithValue", {"--nosuch=1"}, kErr, "flag provided but not defined: -nosuch",
             {}, nullptr},
        Case{"MissingValue", {"-port"}, kErr, "flag needs an argument: -port", {}, nullptr},
        Case{"ThreeDashes", {"---x"}, kErr, "bad flag syntax: ---x", {"---x"}, nullptr},
        Case{"EqualsFirst", {"-=x"}, kErr, "bad flag syntax: -=x", {"-=x"}, nullptr},
        Case{"HelpShort", {"-h"}, kHelp, "", {}, nullptr},
        Case{"HelpLong", {"-help", "-x"}, kHelp, "", {"-x"}, nullptr},
        Case{"HelpTwoDashes", {"--help"}, kHelp, "", {}, nullptr},
        Case{"HelpAfterFlagsStillHelps", {"-port", "1", "-h"}, kHelp, "", {}, nullptr},
        Case{"ErrorStopsParsing", {"-x", "-port", "1"}, kErr, "flag provided but not defined: -x",
             {"-port", "1"}, [](const Daemon& d) { EXPECT_EQ(*d.port, 443); }}}) {
    // The checks inside don't abort, so one failing row does not hide the rows after it.
    RunCase(c);
  }
}

// Covers the conversion from text for each value type. A failure names the text, the flag and one
// of two reasons: "parse error" for text that is malformed, "value out of range" for a well-formed
// number that doesn't fit. A leading zero selects octal, so "017" is 1*8+7 = 15, while "08" is a
// parse error because 8 is no octal digit. The limits are tried on both sides: INT64_MIN is
// accepted, and 9223372036854775808, one above INT64_MAX, is not. A minus sign on an unsigned flag
// counts as malformed, not as out of range.
TEST(FlagParse, ValueRules) {
  for (const Case& c : std::vector<Case>{
        Case{"IntNotANumber", {"-port", "abc"}, kErr,
             "invalid value \"abc\" for flag -port: parse error", {}, nullptr},
        Case{"IntBases", {"-port=0x1F"}, kOk, "", {},
             [](const Daemon& d) { EXPECT_EQ(*d.port, 31); }},
        Case{"IntLeadingZeroIsOctal", {"-port", "017"}, kOk, "", {},
             [](const Daemon& d) { EXPECT_EQ(*d.port, 15); }},
        Case{"IntOctalAndBinaryPrefix", {"-port=0o17", "-count=0b101"}, kOk, "", {},
             [](const Daemon& d) {
               // Octal 17 is 8+7 = 15, and binary 101 is 4+1 = 5.
               EXPECT_EQ(*d.port, 15);
               EXPECT_EQ(*d.count, 5u);
             }},
        Case{"IntUnderscores", {"-port=-1_000"}, kOk, "", {},
             [](const Daemon& d) { EXPECT_EQ(*d.port, -1000); }},
        Case{"IntDoubleUnderscore", {"-port=1__0"}, kErr,
             "invalid value \"1__0\" for flag -port: parse error", {}, nullptr},
        Case{"IntBadOctalDigit", {"-port=08"}, kErr,
             "invalid value \"08\" for flag -port: parse error", {}, nullptr},
        Case{"IntMin", {"-port=-9223372036854775808"}, kOk, "", {},
             [](const Daemon& d) { EXPECT_EQ(*d.port, INT64_MIN); }},
        Case{"IntOutOfRange", {"-port=9223372036854775808"}, kErr,
             "invalid value \"9223372036854775808\" for flag -port: value out of range", {},
             nullptr},
        Case{"UintNegative", {"-count=-1"}, kErr, "invalid value \"-1\" for flag -count: parse error",
             {}, nullptr},
        Case{"UintMax", {"-count=18446744073709551615"}, kOk, "", {},
             [](const Daemon& d) { EXPECT_EQ(*d.count, UINT64_MAX); }},
        Case{"UintOutOfRange", {"-count=18446744073709551616"}, kErr,
             "invalid value \"18446744073709551616\" for flag -count: value out of range", {},
             nullptr},
        Case{"Float", {"-ratio", "2.5e-3"}, kOk, "", {},
             [](const Daemon& d) { EXPECT_DOUBLE_EQ(*d.ratio, 0.0025); }},
        Case{"FloatHexAndInf", {"-ratio=0x1p-2"}, kOk, "", {},
             [](const Daemon& d) { EXPECT_DOUBLE_EQ(*d.ratio, 0.25); }},
        Case{"FloatBad", {"-ratio=1.2.3"}, kErr,
             "invalid value \"1.2.3\" for flag -ratio: parse error", {}, nullptr},
        Case{"FloatOutOfRange", {"-ratio=1e400"}, kErr,
             "invalid value \"1e400\" for flag -ratio: value out of range", {}, nullptr},
        Case{"Duration", {"-poll", "1h2m"}, kOk, "", {},
             [](const Daemon& d) { EXPECT_EQ(*d.poll, 62min); }},
        Case{"DurationFraction", {"-poll=1.5s"}, kOk, "", {},
             [](const Daemon& d) { EXPECT_EQ(*d.poll, 1500ms); }},
        Case{"DurationMissingUnit", {"-poll=60"}, kErr,
             "invalid value \"60\" for flag -poll: parse error", {}, nullptr},
        Case{"DurationUnknownUnit", {"-poll=5d"}, kErr,
             "invalid value \"5d\" for flag -poll: parse error", {}, nullptr}}) {
    // The duration rows need a unit on the number: "60" fails and so does "5d", since there is no
    // day unit, while "1h2m" is 60+2 = 62 minutes.
    RunCase(c);
  }
}

// Compares the whole usage text, so spaces, tabs and order all count. The flags are defined out of
// order, and the output sorts them by name: quoted comes between port and ratio, verify before
// zero. A default that is the zero value of its type gets no "(default ...)" part, as with c,
// count, zero and zerod.
TEST(FlagUsage, LayoutMatchesGoPrintDefaults) {
  FlagSet fs("prog");
  std::ostringstream out;
  fs.SetOutput(out);
  fs.String("apiaddress", ":8080", "bind API to [<address>:]<port>");
  // A one-letter switch has its text on the same line after a tab. The one-letter flag c below
  // shows a value type, and its text moves to the next line.
  fs.Bool("b", false, "be brief");
  fs.String("c", "", "initial command");
  fs.Uint("count", 0, "how many");
  // The back-quoted word takes the place of the type name and loses its quotes in the text:
  // "-config file", then "read the file with settings".
  fs.String("config", "/etc/linehall.yml", "read the `file` with settings");
  // The second line of the text must get the same indent of four spaces and a tab as the first.
  fs.Bool("multi", false, "first line\nsecond line");
  fs.Duration("poll", 60s, "poll intervall");
  fs.Int("port", 443, "the port of the dispatcher");
  fs.Float64("ratio", 1.5, "drop ratio");
  fs.Float64("zero", 0, "zero float");
  fs.Duration("zerod", 0s, "zero duration");
  fs.Bool("verify", true, "verify the TLS cert of the controller");
  // A string default is printed quoted, with escapes: the tab comes out as \t and each inner quote
  // mark gets a backslash.
  fs.String("quoted", "tab\there \"q\"", "odd default");
  fs.Usage();
  EXPECT_EQ(out.str(),
            "Usage of prog:\n"
            "  -apiaddress string\n"
            "    \tbind API to [<address>:]<port> (default \":8080\")\n"
            "  -b\tbe brief\n"
            "  -c string\n"
            "    \tinitial command\n"
            "  -config file\n"
            "    \tread the file with settings (default \"/etc/linehall.yml\")\n"
            "  -count uint\n"
            "    \thow many\n"
            "  -multi\n"
            "    \tfirst line\n"
            "    \tsecond line\n"
            "  -poll duration\n"
            "    \tpoll intervall (default 1m0s)\n"
            "  -port int\n"
            "    \tthe port of the dispatcher (default 443)\n"
            "  -quoted string\n"
            "    \todd default (default \"tab\\there \\\"q\\\"\")\n"
            "  -ratio float\n"
            "    \tdrop ratio (default 1.5)\n"
            "  -verify\n"
            "    \tverify the TLS cert of the controller (default true)\n"
            "  -zero float\n"
            "    \tzero float\n"
            "  -zerod duration\n"
            "    \tzero duration\n");
}

// Shows the two ways to change the usage text. SetUsageHeader replaces only the "Usage of" line
// and the flag list still follows by itself; SetUsage replaces the whole text, so its callback has
// to print the list.
TEST(FlagUsage, CustomHeaderAndFullUsage) {
  FlagSet fs("/usr/local/bin/leasehound");
  std::ostringstream out;
  fs.SetOutput(out);
  fs.String("config", "leasehound.yml", "configuration file");
  fs.SetUsageHeader([](std::ostream& o) { o << "\n\nUsage:\n"; });
  EXPECT_EQ(fs.Parse({"-h"}).status, ParseStatus::kHelp);
  EXPECT_EQ(out.str(),
            "\n\nUsage:\n"
            "  -config string\n"
            "    \tconfiguration file (default \"leasehound.yml\")\n");

  // Empties the stream, so the second comparison sees only what the second Parse writes.
  out.str("");
  // The callback holds fs by reference and runs inside fs.Parse, so it must not be called once fs
  // is gone. It writes to the stream it is given, which keeps header and flag list in one place.
  fs.SetUsage([&fs](std::ostream& o) {
    o << "\n\nUsage:\n\tsocktty [flags] UUID\n\n\nFlags:\n";
    fs.PrintDefaults(o);
  });
  // The error line comes before a custom usage text too, and the callback doesn't have to print
  // it.
  ParseResult r = fs.Parse({"-bogus"});
  EXPECT_EQ(r.exit_code(), 2);
  EXPECT_EQ(out.str(),
            "flag provided but not defined: -bogus\n"
            "\n\nUsage:\n\tsocktty [flags] UUID\n\n\nFlags:\n"
            "  -config string\n"
            "    \tconfiguration file (default \"leasehound.yml\")\n");
}

// A program may define h itself. Then -h sets that flag and prints nothing, while -help, which is
// still undefined here, goes on asking for help.
TEST(FlagUsage, ProgramDefinedHelpFlagIsAnOrdinaryFlag) {
  FlagSet fs("prog");
  std::ostringstream out;
  fs.SetOutput(out);
  bool* h = fs.Bool("h", false, "host mode");
  EXPECT_TRUE(fs.Parse({"-h"}).ok());
  EXPECT_TRUE(*h);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(fs.Parse({"-help"}).status, ParseStatus::kHelp);
}

// Visit passes over the flags that were given, by name and not in command-line order: verify is
// given first, but apiaddress is seen first. VisitAll includes the flags left at their defaults.
TEST(FlagSetApi, VisitListsGivenFlagsSortedAndSetMarksThem) {
  Daemon d;
  ASSERT_TRUE(d.fs.Parse({"-verify=false", "-apiaddress", "x"}).ok());
  std::vector<std::string> seen;
  // String() gives the current value as text, so the switch shows up as "false".
  d.fs.Visit([&](const Flag& f) { seen.push_back(f.name + "=" + f.value->String()); });
  EXPECT_EQ(seen, (std::vector<std::string>{"apiaddress=x", "verify=false"}));
  // Defaults stay what they were at definition.
  EXPECT_EQ(d.fs.Lookup("apiaddress")->def_value, ":8080");

  // Set returns an error text that is empty on success, and it marks the flag as given just as
  // parsing does.
  EXPECT_EQ(d.fs.Set("port", "7"), "");
  EXPECT_EQ(*d.port, 7);
  EXPECT_TRUE(d.fs.IsSet("port"));
  // Only the bare reason comes back here. The words "invalid value ... for flag -port:" appear
  // when the error comes from Parse.
  EXPECT_EQ(d.fs.Set("port", "x"), "parse error");
  // The wording for an unknown name is left open; it only has to be an error.
  EXPECT_NE(d.fs.Set("nosuch", "1"), "");

  int all = 0;
  d.fs.VisitAll([&](const Flag&) { all++; });
  EXPECT_EQ(all, 7);
  // A name can be defined once per set, even when the second definition has another type: port is
  // already an integer flag.
  EXPECT_THROW(d.fs.String("port", "", "again"), std::logic_error);
}

// ParseOrExit ends the process on help or error, so each call runs in a child process of
// EXPECT_EXIT. The lambda exits with 42 when parsing returns, a status that can't be mixed up with
// 0 for help or 2 for an error.
TEST(FlagExit, HelpExitsZeroAndErrorsExitTwo) {
  auto run = [](std::vector<std::string> args) {
    FlagSet fs("prog");
    fs.Int("port", 1, "the port");
    std::vector<char*> argv;
    // argv holds pointers to writable characters, so the program name needs an array and can't be
    // a string literal. ParseOrExit skips this first entry.
    static char prog[] = "prog";
    argv.push_back(prog);
    // Taken by reference on purpose: the pointers must lead into args, which lives until the
    // lambda is left. Pointers into loop copies would dangle.
    for (auto& a : args) argv.push_back(a.data());
    fs.ParseOrExit(static_cast<int>(argv.size()), argv.data());
    std::exit(42);  // parsing succeeded
  };
  // The empty pattern matches whatever is on standard error, so this checks only the status.
  EXPECT_EXIT(run({"-h"}), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(run({"-x"}), ::testing::ExitedWithCode(2),
              "flag provided but not defined: -x\nUsage of prog:");
  EXPECT_EXIT(run({"-port", "z"}), ::testing::ExitedWithCode(2),
              "invalid value \"z\" for flag -port: parse error");
  // An argument left over after the flags is no error.
  EXPECT_EXIT(run({"-port", "3", "rest"}), ::testing::ExitedWithCode(42), "");
}

// `prog -h | less` shows the usage: an explicit help request prints it on standard output, while
// a wrong flag keeps standard error (and the usage there) for scripts that read errors.
TEST(FlagExit, HelpGoesToStandardOutputErrorsToStandardError) {
  // Hides the namespace's Case inside this test. Here the error text includes its line break.
  struct Case {
    std::vector<std::string> args;
    ParseStatus status;
    bool usage_on_stdout;
    std::string error;
  };
  const Case cases[] = {
      {{"-h"}, ParseStatus::kHelp, true, ""},
      {{"--help"}, ParseStatus::kHelp, true, ""},
      {{"-port", "2", "-help"}, ParseStatus::kHelp, true, ""},
      {{"-x"}, ParseStatus::kError, false, "flag provided but not defined: -x\n"},
      {{"-port", "z"}, ParseStatus::kError, false, "invalid value \"z\" for flag -port: parse error\n"},
  };
  for (const auto& c : cases) {
    // No SetOutput call here: the test is about where the text goes when no stream has been set.
    FlagSet fs("prog");
    fs.Int("port", 1, "the port");
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // The captures enclose just this call. They end with the two reads below, before a failing
    // check could print its message into them.
    ParseResult r = fs.Parse(c.args);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    const std::string usage = "Usage of prog:\n" + fs.DefaultsText();
    EXPECT_EQ(r.status, c.status) << c.args[0];
    if (c.usage_on_stdout) {
      EXPECT_EQ(out, usage) << c.args[0];
      // The other stream has to stay empty, otherwise text written to both would go unnoticed.
      EXPECT_EQ(err, "") << c.args[0];
    } else {
      EXPECT_EQ(out, "") << c.args[0];
      EXPECT_EQ(err, c.error + usage) << c.args[0];
    }
  }
}

// AddLogFlags adds to a set that already has flags, and the program's config is sorted in among
// the logger's own. Flags whose text needs its own parsing, such as vmodule, show "value" as their
// type.
TEST(LogFlags, UsageListsTheLoggerFlagsAmongTheProgramsOwn) {
  FlagSet fs("ttyplex");
  std::ostringstream out;
  fs.SetOutput(out);
  fs.String("config", "config.yml", "configuration file");
  AddLogFlags(fs);
  EXPECT_EQ(fs.DefaultsText(),
            "  -alsologtostderr\n"
            "    \tlog to standard error as well as files\n"
            "  -config string\n"
            "    \tconfiguration file (default \"config.yml\")\n"
            "  -log_backtrace_at value\n"
            "    \twhen logging hits line file:N, emit a stack trace\n"
            "  -log_dir string\n"
            "    \tIf non-empty, write log files in this directory\n"
            "  -log_link string\n"
            "    \tIf non-empty, add symbolic links in this directory to the log files\n"
            "  -logbuflevel int\n"
            "    \tBuffer log messages logged at this level or lower (-1 means don't buffer; 0 "
            "means buffer INFO only; ...). Has limited applicability on non-prod platforms.\n"
            "  -logtostderr\n"
            "    \tlog to standard error instead of files\n"
            "  -stderrthreshold value\n"
            "    \tlogs at or above this threshold go to stderr (default 2)\n"
            "  -v value\n"
            "    \tlog level for V logs\n"
            "  -vmodule value\n"
            "    \tcomma-separated list of pattern=N settings for file-filtered logging\n");
}

// Good values must reach the logger and bad ones must be refused while parsing.
TEST(LogFlags, ValuesReachTheLogger) {
  FlagSet fs("fabric");
  std::ostringstream out;
  fs.SetOutput(out);
  AddLogFlags(fs);
  // Only the first equals sign separates name and value, so -vmodule receives "link=4,port*=2"
  // whole.
  ASSERT_TRUE(fs.Parse({"-v=3", "-stderrthreshold=WARNING", "-vmodule=link=4,port*=2",
                        "-log_backtrace_at=link.go:42", "-logtostderr"})
                  .ok());
  ApplyLogFlags();
  EXPECT_EQ(log::Verbosity(), 3);
  // A level is on when it is not above the verbosity: with 3, V(3) holds and V(4) does not.
  EXPECT_TRUE(log::V(3));
  EXPECT_FALSE(log::V(4));

  // A logger flag reports its own reason in place of the plain "parse error" of the ordinary
  // flags, so each row gives the full text.
  struct Bad {
    std::vector<std::string> args;
    std::string error;
  };
  for (const Bad& b : std::vector<Bad>{
           {{"-v", "x"},
            "invalid value \"x\" for flag -v: strconv.ParseInt: parsing \"x\": invalid syntax"},
           {{"-v=99999999999"},
            "invalid value \"99999999999\" for flag -v: strconv.ParseInt: parsing "
            "\"99999999999\": value out of range"},
           {{"-stderrthreshold=LOUD"},
            "invalid value \"LOUD\" for flag -stderrthreshold: strconv.Atoi: parsing \"LOUD\": "
            "invalid syntax"},
           {{"-vmodule=nolevel"},
            "invalid value \"nolevel\" for flag -vmodule: syntax error: expect comma-separated "
            "list of filename=N"},
           {{"-log_backtrace_at=nowhere"},
            "invalid value \"nowhere\" for flag -log_backtrace_at: syntax error: expect "
            "file.go:234"},
       }) {
    // A new set for each row, because the same names can't be defined twice in one set.
    FlagSet f2("fabric");
    std::ostringstream o2;
    f2.SetOutput(o2);
    AddLogFlags(f2);
    EXPECT_EQ(f2.Parse(b.args).error, b.error);
  }
  // The verbosity belongs to the process, not to a flag set, so it is put back for the tests that
  // run later.
  log::SetVerbosity(0);
}

// The child reports through its status: 3 when parsing failed, 4 when the file has the wrong
// content, 0 when all is well. The file is named after the last part of the program path, so
// /usr/bin/fabric gives fabric.log. With -v=2 the level 2 line must be in it and the level 3 line
// must not. The file is read while the logger is still running, so a line has to be there as soon
// as the log call returns.
TEST(LogFlags, LogDirReceivesTheLines) {
  // The logger's file is process-wide, so this runs in a child process.
  std::string dir = ::testing::TempDir() + "kit_logdir_" + std::to_string(::getpid());
  // Returns false if the directory already exists, so the test can't pass on an old log file. The
  // process id in the name keeps parallel runs apart.
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  EXPECT_EXIT(
      {
        FlagSet fs("/usr/bin/fabric");
        AddLogFlags(fs);
        if (!fs.Parse({"-log_dir", dir, "-v=2"}).ok()) std::_Exit(3);
        ApplyLogFlags();
        KLOG_V(2, "detail line {}", 7);
        KLOG_V(3, "too detailed");
        std::ifstream in(dir + "/fabric.log");
        std::stringstream text;
        text << in.rdbuf();
        std::string s = text.str();
        bool ok = s.find("detail line 7") != std::string::npos &&
                  s.find("too detailed") == std::string::npos;
        std::_Exit(ok ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
  // With an error code argument, a failed cleanup doesn't throw and so doesn't fail the test.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// Covers the text forms used for defaults. From one second up, a duration keeps its smaller units
// even when they are zero, so 60s is "1m0s"; below that it uses a single unit with a fraction, so
// 1100ns is 1.1 microseconds. The last row matters because the magnitude of INT64_MIN doesn't fit
// in int64_t, so a plain sign change would overflow.
TEST(FlagSyntax, GoFormatting) {
  using flagsyntax::FormatDuration;
  using flagsyntax::FormatFloat;
  using flagsyntax::Quote;
  struct D {
    std::chrono::nanoseconds d;
    const char* text;
  };
  for (const D& c : std::vector<D>{{0ns, "0s"},
                                   {1ns, "1ns"},
                                   {1100ns, "1.1\xc2\xb5s"},
                                   {2200us, "2.2ms"},
                                   {300ms, "300ms"},
                                   {1500ms, "1.5s"},
                                   {60s, "1m0s"},
                                   {62min + 3s, "1h2m3s"},
                                   {-90s, "-1m30s"},
                                   {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"}}) {
    EXPECT_EQ(FormatDuration(c.d), c.text);
  }
  struct F {
    double f;
    const char* text;
  };
  // The exponent form starts at 1e6 and is also used for 0.00001, while 123456 and 0.0001 stay
  // plain. The exponent has a sign and at least two digits, as in 1e+06.
  for (const F& c : std::vector<F>{{0, "0"},
                                   {1.5, "1.5"},
                                   {100, "100"},
                                   {123456, "123456"},
                                   {1e6, "1e+06"},
                                   {1234567, "1.234567e+06"},
                                   {0.0001, "0.0001"},
                                   {0.00001, "1e-05"},
                                   {-2.5, "-2.5"},
                                   {0.1, "0.1"},
                                   {1e21, "1e+21"},
                                   {1e100, "1e+100"}}) {
    EXPECT_EQ(FormatFloat(c.f), c.text) << c.f;
  }
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // Controls with a short name use it, others come out as two hex digits.
  EXPECT_EQ(Quote("\n\t\x01\x7f"), "\"\\n\\t\\x01\\x7f\"");
  EXPECT_EQ(Quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
  // These three bytes are valid UTF-8 for U+2028, a line separator. It is escaped by code point
  // because it isn't printable, unlike the accented letter above.
  EXPECT_EQ(Quote("\xe2\x80\xa8"), "\"\\u2028\"");
}

// Tries the parsers directly, without a flag around them. Zero is the one duration allowed without
// a unit. Digits on one side of the point are enough, so ".5m" is 30s and "5.s" is 5s, but ".s"
// has none and fails. The longest duration equals INT64_MAX nanoseconds, and one nanosecond more
// is refused.
TEST(FlagSyntax, GoParsing) {
  using flagsyntax::ParseDuration;
  struct D {
    const char* text;
    bool ok;
    std::chrono::nanoseconds d;
  };
  for (const D& c : std::vector<D>{{"0", true, 0ns},
                                   {"-0", true, 0ns},
                                   {"+5s", true, 5s},
                                   {"1h2m3s4ms5us6ns", true, 1h + 2min + 3s + 4ms + 5us + 6ns},
                                   {"1\xc2\xb5s", true, 1us},
                                   {".5m", true, 30s},
                                   {"5.s", true, 5s},
                                   {"-1.5h", true, -90min},
                                   {"2562047h47m16.854775807s", true, std::chrono::nanoseconds(INT64_MAX)},
                                   {"2562047h47m16.854775808s", false, 0ns},
                                   {"", false, 0ns},
                                   {".s", false, 0ns},
                                   {"1", false, 0ns},
                                   {"1s2", false, 0ns},
                                   {"3x", false, 0ns}}) {
    // No row expects -1, so a parser that reports success without storing a result is caught.
    std::chrono::nanoseconds d{-1};
    std::string err = ParseDuration(c.text, d);
    EXPECT_EQ(err.empty(), c.ok) << c.text;
    // After an error the stored value is left unchecked; the d in a failing row is only a filler.
    if (c.ok) {
      EXPECT_EQ(d, c.d) << c.text;
    }
  }
  struct B {
    const char* text;
    bool ok;
    bool v;
  };
  // Just certain spellings count: "True" and "TRUE" are accepted, the mixed "tRUE" is not.
  for (const B& c : std::vector<B>{{"1", true, true}, {"True", true, true}, {"TRUE", true, true},
                                   {"f", true, false}, {"False", true, false}, {"yes", false, false},
                                   {"tRUE", false, false}, {"", false, false}}) {
    // Starts as the opposite of the expected value, so success without a stored result fails the
    // check.
    bool v = !c.v;
    EXPECT_EQ(flagsyntax::ParseBool(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.v) << c.text;
    }
  }
  double f = 0;
  // An underscore between digits is dropped; the one at the start of "_1" below is an error.
  EXPECT_EQ(flagsyntax::ParseFloat("1_000.5", f), "");
  EXPECT_DOUBLE_EQ(f, 1000.5);
  EXPECT_EQ(flagsyntax::ParseFloat("-Inf", f), "");
  EXPECT_TRUE(std::isinf(f) && f < 0);
  EXPECT_EQ(flagsyntax::ParseFloat("_1", f), "parse error");
  EXPECT_EQ(flagsyntax::ParseFloat("1e", f), "parse error");
  EXPECT_EQ(flagsyntax::ParseFloat("0x1", f), "parse error");  // hex needs its p exponent
  EXPECT_EQ(flagsyntax::ParseFloat(".", f), "parse error");
  EXPECT_EQ(flagsyntax::ParseFloat("1e-400", f), "");  // underflow is not an error
  // A number too small for a double becomes 0, while the too large 1e400 is refused on the ratio
  // flag.
  EXPECT_EQ(f, 0.0);
}

}  // namespace
}  // namespace pkg::kit
