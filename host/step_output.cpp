/*
 * Renders what happened in a run as text or JSON on a FILE the caller supplies. Outcomes arrive
 * finished: the functions here only format fields such as the result, the met mark and the probe
 * report, and keep no state between calls. The output mode picks between two private printers for
 * an outcome, while probe layers and the summary table exist as text only. The printing entry
 * points flush before they return, so a line is handed on before the caller goes on to the next
 * step.
 */
#include "step_output.h"

#include <algorithm>
#include <cstring>

#include "json.h"
#include "log_annotate.h"

namespace veltra_host {

namespace {

// Builds the JSON object for one captured log line. The names found by status_mentions become an
// array, which stays [] when the line mentions none.
std::string json_log_line(const LogLine &line) {
    std::string text = line.text;
    // At most one trailing newline is dropped; without this the text field would end in an escaped
    // line break.
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    std::string names;
    for (const StatusMention &m : status_mentions(line.text)) {
        // The comma goes in front of each element but the first, so the joined list needs no
        // trimming. The result is already JSON text and must go in through raw, since str would
        // quote it again.
        names += names.empty() ? "" : ",";
        names += JsonObject()
                     .str("kind", m.kind)
                     .raw("number", std::to_string(m.number))
                     .str("name", m.name)
                     .text();
    }
    return JsonObject()
        .str("level", log_level_name(line.level))
        .num("channel", line.channel)
        .str("text", text)
        .raw("statuses", "[" + names + "]")
        .text();
}

std::string json_probe(const ProbeReport &report) {
    std::string layers;
    for (const ProbeLayer &layer : report.layers) {
        layers += layers.empty() ? "" : ",";
        layers += JsonObject()
                      .str("layer", layer.layer)
                      .boolean("ok", layer.ok)
                      .str("status", layer.status)
                      .str("message", layer.message)
                      .num("ms", static_cast<uint64_t>(layer.ms))
                      .text();
    }
    return JsonObject()
        .str("verdict", probe_verdict_name(report.verdict))
        .str("reason", report.reason)
        .raw("layers", "[" + layers + "]")
        .text();
}

// Writes one object on one line, so a reader can split the stream at newlines. The number key is
// present even without a number, as null, whereas note, expect and probe are left out when they
// have nothing to say.
void print_json(FILE *out, const StepOutcome &o) {
    JsonObject object;
    object.str("step", o.label).str("verb", o.verb).str("result", o.result);
    if (o.number)
        object.num("number", *o.number);
    else
        object.null("number");
    object.num("ms", static_cast<uint64_t>(o.milliseconds));
    JsonObject values;
    for (const StepValue &v : o.values) {
        // A value marked as a number is inserted unquoted, so its text must already be a valid
        // JSON number.
        if (v.number)
            values.raw(v.name, v.text);
        else
            values.str(v.name, v.text);
    }
    object.raw("values", values.text());
    if (!o.note.empty())
        object.str("note", o.note);
    if (o.expect)
        object.str("expect", *o.expect);
    object.boolean("met", o.met);
    if (o.probe)
        object.raw("probe", json_probe(*o.probe));
    std::string log;
    for (const LogLine &line : o.log)
        log += (log.empty() ? "" : ",") + json_log_line(line);
    object.raw("log", "[" + log + "]");
    fprintf(out, "%s\n", object.text().c_str());
}

// For a label "statx ds1 /a" with result VIX_OK, number 0 and 3 milliseconds the line reads "statx
// ds1 /a -> VIX_OK (0) 3 ms", followed by the values as name=text and then the note.
void print_text(FILE *out, const StepOutcome &o) {
    std::string line = o.label + " -> " + o.result;
    if (o.number)
        line += " (" + std::to_string(*o.number) + ")";
    // A skipped step shows its note in parentheses, where others show time and values.
    if (o.result == "SKIPPED") {
        line += " (" + o.note + ")";
    } else {
        line += " " + std::to_string(o.milliseconds) + " ms";
        for (const StepValue &v : o.values)
            line += " " + v.name + "=" + v.text;
        if (!o.note.empty())
            line += " " + o.note;
    }
    if (o.probe && !o.probe->reason.empty())
        line += ": " + o.probe->reason;
    if (o.expect)
        line += o.met ? " (as expected)" : " (expected " + *o.expect + ")";
    fprintf(out, "%s\n", line.c_str());
}

} // namespace

// A null plug-in name is written as an empty string in JSON. The temporary objects live until
// fprintf returns, so the c_str() pointers stay valid for the call.
void print_loaded(FILE *out, OutputMode mode, const PluginLibrary &plugin) {
    if (mode == OutputMode::Json)
        fprintf(out, "%s\n",
                JsonObject()
                    .str("step", "load")
                    .str("verb", "load")
                    .str("result", "loaded")
                    .str("name", plugin.name() ? plugin.name() : "")
                    .str("version", std::to_string(plugin.majorVersion()) + "." +
                                        std::to_string(plugin.minorVersion()))
                    .str("path", plugin.path())
                    .text()
                    .c_str());
    else
        fprintf(out, "plugin %s from %s\n", plugin.Describe().c_str(), plugin.path().c_str());
    fflush(out);
}

void print_outcome(FILE *out, OutputMode mode, const StepOutcome &outcome) {
    if (mode == OutputMode::Json)
        print_json(out, outcome);
    else
        print_text(out, outcome);
    fflush(out);
}

void print_probe_layer(FILE *out, const ProbeLayer &layer) {
    fprintf(out, "  %-10s %-4s %s: %s (%lld ms)\n", layer.layer.c_str(), layer.ok ? "ok" : "FAIL",
            layer.status.c_str(), layer.message.c_str(), layer.ms);
    fflush(out);
}

std::string log_line_names(const LogLine &line) {
    return mentions_text(status_mentions(line.text));
}

// The text for the summary's expected column. hasResult is tested first, so a step that yields no
// result shows "-"; an explicit expect= comes before the defaults.
std::string expected_result(const StepOutcome &o) {
    if (!o.hasResult)
        return "-";
    if (o.expect)
        return *o.expect;
    return o.probe ? "SUPPORTED" : "VIX_OK";
}

// Works in two passes: the first measures the columns and keeps the composed result texts, the
// second prints with those widths. The widths start at the heading lengths, so an empty list still
// gives a well-formed heading.
void print_summary(FILE *out, const std::vector<StepOutcome> &outcomes) {
    /* "  #  step  expected  result  ms" */
    constexpr size_t kMaxLabel = 60;
    size_t labelWidth = strlen("step");
    size_t expectWidth = strlen("expected");
    size_t resultWidth = strlen("result");
    std::vector<std::string> results;
    size_t met = 0;
    for (const StepOutcome &o : outcomes) {
        std::string result = o.result;
        if (o.number)
            result += " (" + std::to_string(*o.number) + ")";
        resultWidth = std::max(resultWidth, result.size());
        expectWidth = std::max(expectWidth, expected_result(o).size());
        const std::string &label = o.summaryLabel.empty() ? o.label : o.summaryLabel;
        // Labels over 60 characters don't widen the column. With labels of 12 and 70 characters
        // the column is 12 wide and the longer one goes on its own line.
        if (label.size() <= kMaxLabel)
            labelWidth = std::max(labelWidth, label.size());
        results.push_back(std::move(result));
        met += o.met ? 1 : 0;
    }
    // The '*' width in a printf format takes an int, so the size_t widths must be converted first.
    const int lw = static_cast<int>(labelWidth);
    const int ew = static_cast<int>(expectWidth);
    const int rw = static_cast<int>(resultWidth);
    fprintf(out, "summary:\n");
    fprintf(out, "  %3s  %-*s  %-*s  %-*s %8s\n", "#", lw, "step", ew, "expected", rw, "result",
            "ms");
    for (size_t i = 0; i < outcomes.size(); i++) {
        const StepOutcome &o = outcomes[i];
        const std::string &label = o.summaryLabel.empty() ? o.label : o.summaryLabel;
        /* a label wider than its column keeps a line of its own, whole */
        if (label.size() > labelWidth)
            fprintf(out, "  %3zu  %s\n  %3s  %-*s", i + 1, label.c_str(), "", lw, "");
        else
            fprintf(out, "  %3zu  %-*s", i + 1, lw, label.c_str());
        fprintf(out, "  %-*s  %-*s %8lld%s\n", ew, expected_result(o).c_str(), rw,
                results[i].c_str(), o.milliseconds, o.met ? "" : "  <- not as expected");
    }
    fprintf(out, "%zu of %zu as expected\n", met, outcomes.size());
    fflush(out);
}

} // namespace veltra_host
