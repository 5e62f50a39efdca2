"use strict";
const assert = require("node:assert");
const test = require("node:test");
const { MonitoredItem } = require("node-opcua");
const { boundMonitoredItemQueues } = require("../lib/queue_bound");

test("a monitored item's queue is revised to the bound, a smaller one kept", () => {
    class Item {
        _set_parameters(p) {
            this.queueSize = p.queueSize;
        }
    }
    boundMonitoredItemQueues(Item, 100);
    const item = new Item();
    for (const [asked, revised] of [[1000000, 100], [100, 100], [7, 7]]) {
        item._set_parameters({ queueSize: asked });
        assert.equal(item.queueSize, revised);
    }
});

test("node-opcua's MonitoredItem still has the method the bound wraps", () => {
    assert.equal(typeof MonitoredItem.prototype._set_parameters, "function");
});
