"use strict";
// A bound on the queue of every monitored item of data changes. node-opcua
// grants a client up to 5000 queued values per item whatever the server's
// MaxMonitoredItemsQueueSize says; with many clients and items that is
// memory a client decides on. The item's parameters are revised (on create
// and on modify) to at most `max`, and the client is told the revised size.

function boundMonitoredItemQueues(MonitoredItem, max) {
    const setParameters = MonitoredItem.prototype._set_parameters;
    if (typeof setParameters !== "function") throw new Error("node-opcua's MonitoredItem has no _set_parameters");
    MonitoredItem.prototype._set_parameters = function (parameters) {
        setParameters.call(this, parameters);
        if (this.queueSize > max) this.queueSize = max;
    };
}

module.exports = { boundMonitoredItemQueues };
