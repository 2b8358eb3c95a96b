#pragma once
// Command-line flags with the behaviour of Go's flag package, which the daemons' operators and
// scripts rely on: one or two dashes, "-name value" or "-name=value", switches only as "-name" or
// "-name=false", parsing stops at the first non-flag argument, "-" or "--", the same error texts,
// the same usage layout and the exit statuses 0 (help) and 2 (error).
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pkg::kit {

// A flag's value: parsed from text, printed back as text.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  // Returns an empty string on success, else the error text shown after "invalid value ... : ".
  virtual std::string Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // Switches take no argument: "-name" alone means true.
  virtual bool IsBool() const { return false; }
  // Name of the value's kind in the usage text when the help has no back-quoted word
  // ("string", "int", "uint", "float", "duration", "" for switches, "value" otherwise).
  virtual std::string_view TypeName() const { return "value"; }
  // Whether text is what an unset value of this kind prints (such defaults are not shown).
  virtual bool IsZero(std::string_view text) const { return text.empty() || text == "0"; }
  // Quote the default in the usage text (text flags).
  virtual bool QuoteDefault() const { return false; }
};

struct Flag {
  std::string name;
  std::string usage;      // help text
  std::string def_value;  // default as text
  FlagValue* value;       // owned by the FlagSet
};

enum class ParseStatus {
  kOk,     // all flags read; Args() holds the rest
  kHelp,   // -h or -help (not defined by the program) was given; the usage was printed
  kError,  // the error and the usage were printed
};

struct ParseResult {
  ParseStatus status = ParseStatus::kOk;
  std::string error;  // the error line as printed, without the newline
  bool ok() const { return status == ParseStatus::kOk; }
  // The status a program ends with: 0 for help, 2 for an error (0 when ok).
  int exit_code() const { return status == ParseStatus::kError ? 2 : 0; }
};

class FlagSet {
 public:
  // name: the program name; the default usage header is "Usage of <name>:".
  explicit FlagSet(std::string name);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const std::string& Name() const { return name_; }

  // Where the usage text and errors go (standard error unless changed). Also where an explicit
  // -h/-help prints the usage, unless SetHelpOutput says otherwise.
  void SetOutput(std::ostream& out);
  std::ostream& Output() const;
  // Where the usage asked for with -h/-help goes: standard output unless changed, so that
  // `prog -h | less` shows it; errors keep Output().
  void SetHelpOutput(std::ostream& out);

  // Replaces the header written before the flag list (the default is "Usage of <name>:\n").
  void SetUsageHeader(std::function<void(std::ostream&)> header);
  // Replaces the whole usage text; the function calls PrintDefaults itself where it wants the list.
  void SetUsage(std::function<void(std::ostream&)> usage);
  // Writes the usage text to Output().
  void Usage() const { UsageTo(*out_); }
  void UsageTo(std::ostream& out) const;
  // Writes every flag, sorted by name, in the layout of Go's flag.PrintDefaults.
  void PrintDefaults(std::ostream& out) const;
  std::string DefaultsText() const;

  // Registration. The returned pointer stays valid for the life of the FlagSet.
  // Defining a name twice throws std::logic_error.
  std::string* String(std::string name, std::string def, std::string usage);
  bool* Bool(std::string name, bool def, std::string usage);
  int64_t* Int(std::string name, int64_t def, std::string usage);
  uint64_t* Uint(std::string name, uint64_t def, std::string usage);
  double* Float64(std::string name, double def, std::string usage);
  std::chrono::nanoseconds* Duration(std::string name, std::chrono::nanoseconds def, std::string usage);
  // A value of the caller's own kind; its current String() is the default.
  FlagValue* Var(std::unique_ptr<FlagValue> value, std::string name, std::string usage);

  // Parses args (without the program name). Errors go to Output(), the help text to the help
  // output.
  ParseResult Parse(const std::vector<std::string>& args);
  // For mains: parses argv[1..]; on -h/-help exits 0, on an error exits 2.
  void ParseOrExit(int argc, char** argv);
  bool Parsed() const { return parsed_; }

  // Arguments left after the flags.
  const std::vector<std::string>& Args() const { return args_; }
  size_t NArg() const { return args_.size(); }
  std::string Arg(size_t i) const { return i < args_.size() ? args_[i] : std::string(); }

  // Sets a flag as if given on the command line; returns the error text or "".
  std::string Set(std::string_view name, std::string_view value);
  const Flag* Lookup(std::string_view name) const;
  bool IsSet(std::string_view name) const;
  // Flags given on the command line (or through Set), sorted by name.
  void Visit(const std::function<void(const Flag&)>& fn) const;
  // Every defined flag, sorted by name.
  void VisitAll(const std::function<void(const Flag&)>& fn) const;

 private:
  Flag& define(std::unique_ptr<FlagValue> v, std::string name, std::string usage);
  bool parseOne(std::vector<std::string>& rest, ParseResult& r);
  void fail(ParseResult& r, std::string msg);

  std::string name_;
  std::ostream* out_;
  std::ostream* help_out_;
  std::function<void(std::ostream&)> header_;
  std::function<void(std::ostream&)> usage_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::map<std::string, const Flag*, std::less<>> actual_;
  std::vector<std::unique_ptr<FlagValue>> values_;
  std::vector<std::string> args_;
  bool parsed_ = false;
};

// Go's strconv/time parsing and printing rules, shared with code that reads the same syntax.
namespace flagsyntax {
// strconv.ParseBool: 1 t T TRUE true True 0 f F FALSE false False.
bool ParseBool(std::string_view s, bool& out);
// strconv.ParseInt(s, 0, 64) / ParseUint(s, 0, 64): returns "" or "parse error"/"value out of range".
std::string ParseInt(std::string_view s, int64_t& out);
std::string ParseUint(std::string_view s, uint64_t& out);
// strconv.ParseFloat(s, 64).
std::string ParseFloat(std::string_view s, double& out);
// time.ParseDuration ("300ms", "1h2m", "-1.5s", "0").
std::string ParseDuration(std::string_view s, std::chrono::nanoseconds& out);
// time.Duration.String ("1h2m0s", "300ms", "1.5µs", "0s").
std::string FormatDuration(std::chrono::nanoseconds d);
// strconv.FormatFloat(f, 'g', -1, 64).
std::string FormatFloat(double f);
// strconv.Quote.
std::string Quote(std::string_view s);
}  // namespace flagsyntax

// Registers the leveled logger's flags: -v, -vmodule, -logtostderr, -alsologtostderr,
// -stderrthreshold, -log_dir, -log_link, -log_backtrace_at, -logbuflevel.
void AddLogFlags(FlagSet& fs);
// After parsing: hands -v, -stderrthreshold (and -alsologtostderr) and -log_dir (unless
// -logtostderr) to the logger, using the flags of the last AddLogFlags call.
void ApplyLogFlags();

}  // namespace pkg::kit
