/*
 * Wraps a display so that it receives frames holding just a chosen set of variables. For each
 * frame the values are filtered against the set and paired with a layout filtered the same way,
 * then handed to the inner display; notes, pauses, status and page turns pass through unchanged.
 * The narrowed layout is kept and rebuilt when a frame arrives with another layout object.
 */
#include "output/shown_set.h"

namespace korvel1::host {

namespace {

class ShownSet : public Display {
  public:
    ShownSet(std::unique_ptr<Display> inner, std::set<uint32_t> shown)
        : inner_(std::move(inner)), shown_(std::move(shown)) {}

    void on_frame(const Frame &frame) override {
        if (frame.layout != source_layout_) narrow_layout(frame.layout);
        Frame narrowed;
        narrowed.sequence = frame.sequence;
        narrowed.tick = frame.tick;
        narrowed.time_ns = frame.time_ns;
        narrowed.layout = layout_;
        const std::vector<uint32_t> &indices = frame.indices();
        // Filtered in the same order as the indices in narrow_layout, so the n-th value kept still
        // belongs to the n-th index kept.
        for (size_t n = 0; n < indices.size() && n < frame.values.size(); ++n)
            if (shown_.count(indices[n])) narrowed.values.push_back(frame.values[n]);
        inner_->on_frame(narrowed);
    }
    void on_note(const Note &note) override { inner_->on_note(note); }
    void on_pause() override { inner_->on_pause(); }
    void on_end() override { inner_->on_end(); }
    void set_status(const StatusLine &status) override { inner_->set_status(status); }
    std::string turn_pages(int page, int step) override { return inner_->turn_pages(page, step); }

  private:
    void narrow_layout(const std::shared_ptr<const FrameLayout> &source) {
        // Holding the source keeps its address from being reused, so the pointer comparison in
        // on_frame cannot mistake a new layout for the old one.
        source_layout_ = source;
        auto layout = std::make_shared<FrameLayout>();
        if (source) {
            *layout = *source;
            // Just the indices are narrowed; the rest of the copied layout, such as forced_by,
            // still covers variables outside the set.
            layout->indices.clear();
            for (uint32_t index : source->indices)
                if (shown_.count(index)) layout->indices.push_back(index);
        }
        layout_ = std::move(layout);
    }

    std::unique_ptr<Display> inner_;
    const std::set<uint32_t> shown_;
    // The display thread's own: the last layout seen and its narrowed copy.
    std::shared_ptr<const FrameLayout> source_layout_;
    std::shared_ptr<const FrameLayout> layout_;
};

} // namespace

std::unique_ptr<Display> show_only(std::unique_ptr<Display> display, std::set<uint32_t> shown) {
    return std::make_unique<ShownSet>(std::move(display), std::move(shown));
}

} // namespace korvel1::host
