// Drawing one frame of the four-seat board mid-match as the window client does: the
// placement of the scene's nodes, the draw lists, the OpenGL submission and the wait until
// the picture is drawn, in a hidden window on a private X server (Mesa's software
// rasteriser there). The match is a public four-seat match of the local table, every seat
// played by a bot, stepped until two dozen turns have been played.
// Counters: place_and_paint_ms is our part before OpenGL (placement and draw lists),
// build_and_submit_ms adds the driver's work on this thread; the time itself also waits
// for the rasteriser's threads to finish the picture.
#include <benchmark/benchmark.h>

#include <iostream>
#include <memory>

#include "match/game_script.h"
#include "platform/render/virtual_display.h"
#include "platform/render/window.h"
#include "sim/local_table.h"
#include "sim/ludo_bot.h"
#include "sim/phone_bot.h"

namespace {

struct Board {
  std::unique_ptr<kv::render::VirtualDisplay> display;
  std::unique_ptr<kv::sim::LocalTable> table;
  bool ok = false;
};

Board& MidMatch() {
  static Board b = [] {
    Board out;
    std::string error;
    out.display = kv::render::VirtualDisplay::Start(&error);
    if (!out.display) {
      std::cerr << "render_frame: " << error << "\n";
      return out;
    }
    kv::sim::TableOptions o;
    o.seed = 11;
    o.botThinkSeconds = 0.1;
    o.frameSeconds = 0.1;
    o.personBot = std::make_shared<kv::sim::PhoneBotOptions>();
    o.personBot->number = "9000000001";
    o.personBot->name = "Noor";
    o.personBot->players = 4;
    o.personBot->stake = 10;
    o.personBot->thinkSeconds = 0.1;
    out.table = std::make_unique<kv::sim::LocalTable>(o);
    kv::App& app = out.table->person();
    out.ok = out.table->world().RunUntil([&] {
      kv::match::GameScript* gs = kv::sim::LudoBot::Screen(app);
      return gs && gs->turnHistory().size() >= 24;
    }, 900);
    if (!out.ok) std::cerr << "render_frame: the four-seat match did not get going\n";
    return out;
  }();
  return b;
}

void BM_DrawFourSeatBoard(benchmark::State& state) {
  Board& b = MidMatch();
  if (!b.ok) {
    state.SkipWithError("no four-seat board");
    return;
  }
  kv::render::WindowOptions wo;
  wo.width = static_cast<int>(state.range(0));
  wo.height = static_cast<int>(state.range(1));
  wo.hidden = true;
  wo.vsync = false;
  std::string error;
  auto window = kv::render::Window::Open(wo, &error);
  if (!window) {
    state.SkipWithError(error.c_str());
    return;
  }
  kv::App& app = b.table->person();
  for (int i = 0; i < 5; ++i) {  // the font texture and the shaders are made on the first frames
    window->Render(app);
    window->Finish();
  }
  double cpu_ms = 0, paint_ms = 0;
  for (auto _ : state) {
    window->Render(app);
    window->Finish();
    cpu_ms += window->last_render_ms();
    paint_ms += window->last_paint_ms();
  }
  state.counters["nodes"] = static_cast<double>(window->placement().items.size());
  state.counters["vertices"] = window->last_vertices();
  state.counters["triangles"] = window->last_triangles();
  state.counters["build_and_submit_ms"] = cpu_ms / static_cast<double>(state.iterations());
  state.counters["place_and_paint_ms"] = paint_ms / static_cast<double>(state.iterations());
  state.SetLabel(window->gl_renderer());
}

BENCHMARK(BM_DrawFourSeatBoard)->Args({540, 960})->Args({1080, 1920})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
