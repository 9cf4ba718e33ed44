// Stand-ins for the metric and heat pages until the charts exist: the header with the range
// buttons and the reply's placeholder.

#include "metric_tabs_model.h"
#include "pages.h"
#include "widgets.h"

namespace tw::gui::ui {

void metric_page(const App& app, const Palette& p, UiActions& actions) {
    metric_header(p, metric_value_text(app.view.tab, app.data ? &*app.data : nullptr), app.view.tab, app, actions);
    if (reply_placeholder(p, app)) return;
    if (app.view.tab == MetricTab::heat) {
        const TimeRange t = metric_time_range(*app.data, app.metric_range);
        heat_page(p, *app.data, t.start, t.end);
    }
}

void heat_page(const Palette&, const LoadReply&, std::int64_t, std::int64_t) {}

}  // namespace tw::gui::ui
