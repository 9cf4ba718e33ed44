/*
 * Draws a metric tab from the top down: the header, which also copes with having no reply yet,
 * then either a placeholder or the body that metric_body picks. The code below the placeholder
 * check dereferences app.data, so it relies on that check returning true whenever there is no
 * reply.
 */
#include "metric_page.h"

#include <imgui.h>

#include "heat_page.h"
#include "metric_tabs_model.h"
#include "time_chart.h"
#include "widgets.h"

namespace tw::gui::ui {

void metric_page(const App& app, const Palette& p, UiActions& actions) {
    const MetricTab tab = app.view.tab;
    metric_header(p, metric_value_text(tab, app.data ? &*app.data : nullptr), tab, app, actions);
    space(8);
    if (reply_placeholder(p, app)) return;

    const LoadReply& reply = *app.data;
    const TimeRange range = metric_time_range(reply, app.metric_range);
    switch (metric_body(tab, reply)) {
        case MetricBody::nothing_recorded:
            space(16);
            label({Family::bold, 16}, p.text, nothing_recorded_title);
            small_text(p.muted, nothing_recorded_hint);
            return;
        case MetricBody::no_gpu: small_text(p.muted, no_gpu_text); return;
        case MetricBody::heat_page_only: heat_page(p, reply, range.start, range.end); return;
        case MetricBody::chart: break;
    }

    const float height = metric_chart_height(tab, ImGui::GetContentRegionAvail().y);
    // The chart hands back a time or nothing, and band_at matches it with 30 s of slack: a click
    // 20 s before a band starts still asks about that band.
    if (const auto t = time_chart(p, metric_chart(tab, reply, app.metric_range, height), reply.now)) {
        if (const SlowdownBand* b = band_at(reply.bands, *t)) actions.push_back(action::Explain{b->from_ts, b->to_ts});
    }
    small_text(p.muted, band_note(reply));
    if (tab == MetricTab::heat) heat_page(p, reply, range.start, range.end);
}

}  // namespace tw::gui::ui
