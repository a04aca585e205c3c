// The events of gen-auditlog: value pools drawn once from a seed (users, clients, paths, the
// SVM's identity), then one event after another, each with the Data items of its ID. Tricky
// events (gen_tricky.cpp) are the same events written in unusual but legal XML.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "audit_time.h"
#include "gen_options.h"
#include "gen_random.h"

namespace gen {

inline constexpr std::string_view NAMESPACE_URI =
    "http://www.netapp.com/schemas/ONTAP/2007/AuditLog";
inline constexpr std::string_view PROVIDER =
    "<Provider Name=\"NetApp-Security-Auditing\" Guid=\"{3CB2A168-FE19-4A4E-BDAD-DCF422F13473}\"/>";

using Pool = std::vector<std::string_view>;

// The fixed accounts that open the user pool; --users is raised to leave room for one more.
extern const Pool SERVICE_ACCOUNTS;
// The directories below a volume's root; tricky object names are put in them too.
extern const Pool TOP_DIRS;

struct User {
  std::string name, sid, domain, uid, gid, local;
};

struct PathEntry {
  std::string name;  // "(volN);/dir/.../file"
  std::string_view type;
};

class Generator {
 public:
  // `pool_seed` makes the users, clients, paths and SVM identity; `event_seed` the events.
  Generator(const Options& o, std::uint64_t pool_seed, std::uint64_t event_seed,
            bool entities_defined);

  // 0..step-1 microseconds, for --jitter.
  Micros jitter(Micros step) { return Micros(rng_.below(std::uint64_t(step))); }

  // The ID of the next event, drawn from the mix by weight.
  std::string_view pick_id();

  // What the collector does with an event: store it into a table without event_data (the
  // mapped IDs alone), and into one with it (every ID).
  struct Stored {
    bool mapped = false;
    bool every_event = false;
  };
  // Appends one event (and its line break) at `t`; returns whether the collector stores it.
  Stored append_event(std::string& out, std::string_view id, Micros t);

 private:
  struct Body {
    std::string_view name, source;
    bool failed = false;
    bool stream = false;
  };

  // Writes the EventData items of one event of ID `id`; `object_name` replaces the object's
  // name when given.
  using Writer = Body (Generator::*)(std::string& out, std::string_view id,
                                     const std::string* object_name);
  // The event IDs with a layout of their own; any other ID is written by subject_only.
  static Writer writer_for(std::string_view id);

  std::string format_time_cached(Micros t);
  void handle(std::string& out);
  void subject(std::string& out, std::string_view source);
  void target(std::string& out);
  void object(std::string& out, std::string_view name, std::string_view type);
  std::string_view file_source();

  Body open_object(std::string& out, std::string_view id, const std::string* object_name);
  Body access_object(std::string& out, std::string_view, const std::string* object_name);
  Body delete_object(std::string& out, std::string_view, const std::string* object_name);
  Body logon(std::string& out, std::string_view, const std::string*);
  Body logon_failed(std::string& out, std::string_view, const std::string*);
  Body logoff(std::string& out, std::string_view, const std::string*);
  Body policy_change(std::string& out, std::string_view, const std::string*);
  Body security_change(std::string& out, std::string_view id, const std::string* object_name);
  Body share_check(std::string& out, std::string_view, const std::string*);
  Body hard_link(std::string& out, std::string_view, const std::string*);
  Body subject_only(std::string& out, std::string_view, const std::string*);

  // Appends the event with its System header; returns whether the collector stores it.
  Stored build_event(std::string& out, std::string_view id, std::string_view time_text,
                     const std::string* object_name);
  // The same, in one to three unusual forms (gen_tricky.cpp).
  Stored append_tricky(std::string& out, std::string_view id, Micros t, std::string time_text);

  const Options& o_;
  Rng rng_;
  bool entities_defined_;
  std::string computer_, computer_uuid_;
  std::vector<User> users_;
  std::vector<std::string> clients_;
  std::vector<PathEntry> paths_;
  std::uint64_t handle_seq_ = 0;
  std::vector<double> cumulative_;
  std::string body_;
  Micros cached_second_ = INT64_MIN;
  std::string cached_prefix_;
};

}  // namespace gen
