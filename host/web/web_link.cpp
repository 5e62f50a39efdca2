/*
 * Joins the web routes to the PLC driver and turns the variable catalogue into one trace change
 * per entry.
 */
#include "web/web_link.h"

#include "values/catalogue.h"

namespace korvel1::host {

WebLink::WebLink(PlcDriver &driver, FiguresSource figures)
    : driver_(driver), figures_(std::move(figures)) {}

std::vector<Change> WebLink::traces() {
    std::vector<Change> changes;
    for (const Variable &variable : catalogue())
        changes.push_back(Change::trace(variable.index));
    return changes;
}

} // namespace korvel1::host
