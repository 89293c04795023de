/* Turns the words of a nashost script into steps and checks that every
 * name a step uses was introduced by an earlier step. */
#ifndef VELTRA_HOST_STEP_PARSER_H
#define VELTRA_HOST_STEP_PARSER_H

#include <string>
#include <vector>

#include "step.h"

namespace veltra_host {

std::vector<std::string> split_words(const std::string &text);

/* True for the words that begin a step ("init", "start", ...). */
bool is_step_verb(const std::string &word);

/* Parses one step; on failure returns false with the reason in *error. */
bool parse_step(const std::vector<std::string> &words, const std::string &origin, Step *step,
                std::string *error);

/* Reads a script file: one step per line, '#' starts a comment. */
bool parse_script_file(const std::string &path, std::vector<Step> *steps, std::string *error);

/* Steps given as command-line arguments. An argument holding blanks is one
 * whole step; otherwise a step verb begins a new step and any other word
 * continues the current one, so both `"start ds1 timeout=5"` and
 * `start ds1 timeout=5` work (the word after `support NAME` always
 * belongs to it). */
struct StepArgument {
    int index; /* position on the command line, for messages */
    std::string text;
};
bool parse_argument_steps(const std::vector<StepArgument> &args, std::vector<Step> *steps,
                          std::string *error);

/* Whether a probe can ask fs=fsType at ip=ip: NFS or NFS41, and a numeric
 * IPv4 or IPv6 address (a usage error otherwise, named in *error). */
bool probe_target_usable(const std::string &fsType, const std::optional<std::string> &ip,
                         std::string *error);

/* SUPPORTED, NOT_SUPPORTED or UNREACHABLE, in any letter case. */
bool probe_result_known(const std::string &name);

/* Every session used must be started by an earlier step and every
 * datastore named must be defined by an earlier step. */
bool check_script_names(const std::vector<Step> &steps, std::string *error);

} // namespace veltra_host

#endif
