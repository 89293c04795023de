#include "step_output.h"

#include <algorithm>
#include <cstring>

#include "json.h"
#include "log_annotate.h"

namespace veltra_host {

namespace {

std::string json_log_line(const LogLine &line) {
    std::string text = line.text;
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    std::string names;
    for (const StatusMention &m : status_mentions(line.text)) {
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

void print_text(FILE *out, const StepOutcome &o) {
    std::string line = o.label + " -> " + o.result;
    if (o.number)
        line += " (" + std::to_string(*o.number) + ")";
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

/* text cut to width by an ellipsis in the middle. */
std::string shorten(const std::string &text, size_t width) {
    if (text.size() <= width || width < 5)
        return text.substr(0, std::max<size_t>(width, 1));
    size_t keep = width - 3;
    size_t head = keep / 2;
    return text.substr(0, head) + "..." + text.substr(text.size() - (keep - head));
}

} // namespace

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

void print_summary(FILE *out, const std::vector<StepOutcome> &outcomes) {
    /* "  #  step  result ms" with fixed parts: 2 + 3 + 2 + 2 + 1 + 8 */
    constexpr size_t kFixed = 18;
    size_t resultWidth = strlen("result");
    size_t labelWidth = strlen("step");
    std::vector<std::string> results;
    for (const StepOutcome &o : outcomes) {
        std::string result = o.result;
        if (o.number)
            result += " (" + std::to_string(*o.number) + ")";
        if (!o.met)
            result += " !";
        resultWidth = std::max(resultWidth, result.size());
        labelWidth = std::max(labelWidth, o.label.size());
        results.push_back(std::move(result));
    }
    resultWidth = std::min(resultWidth, kSummaryColumns - kFixed - 20);
    labelWidth = std::min(labelWidth, kSummaryColumns - kFixed - resultWidth);
    const int lw = static_cast<int>(labelWidth);
    const int rw = static_cast<int>(resultWidth);
    fprintf(out, "summary:\n");
    fprintf(out, "  %3s  %-*s  %-*s %8s\n", "#", lw, "step", rw, "result", "ms");
    for (size_t i = 0; i < outcomes.size(); i++)
        fprintf(out, "  %3zu  %-*s  %-*s %8lld\n", i + 1, lw,
                shorten(outcomes[i].label, labelWidth).c_str(), rw,
                shorten(results[i], resultWidth).c_str(), outcomes[i].milliseconds);
    fflush(out);
}

} // namespace veltra_host
