// The fleet benchmark's baseline: a minimal libmosquitto publisher that
// sends what one edge node sends - messages of a given size at a given rate
// to one topic, QoS 0 - and nothing else, so that the CPU it spends per
// message is what MQTT itself costs.
//
// Usage: mqtt_publisher PORT TOPIC RATE BYTES SECONDS
// Prints "published N" when done.
#include <mosquitto.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char **argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: mqtt_publisher PORT TOPIC RATE BYTES SECONDS\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const std::string topic = argv[2];
    const double rate = std::atof(argv[3]);
    const std::string payload(static_cast<size_t>(std::atoi(argv[4])), 'x');
    const double seconds = std::atof(argv[5]);
    mosquitto_lib_init();
    mosquitto *mosq = mosquitto_new(nullptr, true, nullptr);
    if (mosq == nullptr || mosquitto_connect(mosq, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(mosq) != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "mqtt_publisher: cannot connect to 127.0.0.1:%d\n", port);
        return 1;
    }
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    const auto interval = std::chrono::duration<double>(1.0 / rate);
    long published = 0;
    for (auto next = start; std::chrono::duration<double>(next - start).count() < seconds;
         next += std::chrono::duration_cast<clock::duration>(interval)) {
        std::this_thread::sleep_until(next);
        if (mosquitto_publish(mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                              payload.data(), 0, false) == MOSQ_ERR_SUCCESS)
            ++published;
    }
    mosquitto_disconnect(mosq);
    mosquitto_loop_stop(mosq, false);
    mosquitto_destroy(mosq);
    mosquitto_lib_cleanup();
    std::printf("published %ld\n", published);
    return 0;
}
