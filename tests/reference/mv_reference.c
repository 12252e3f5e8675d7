/* Test helper: the motion vectors a reference decoder reconstructs, through
 * libavformat/libavcodec's public API (flags2 +export_mvs, frame side data
 * AV_FRAME_DATA_MOTION_VECTORS), used as a black box.
 *
 * usage: mv_reference FILE
 * Prints, per decoded picture in decoding order:
 *   picture N TYPE
 *   mb_x mb_y block x y        (block 0 for a 16x16 vector, 0..3 for 8x8)
 * for every forward vector, in the units the stream codes them (half
 * samples, or quarter samples when the reference reports a scale of 4).
 */
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/motion_vector.h>
#include <stdio.h>
#include <stdlib.h>

typedef struct {
  long long number;
  char* text;
} Picture;

static Picture* pictures;
static int count, capacity;

static void add_picture(const AVFrame* f) {
  char* buf = NULL;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  if (!out) exit(2);
  fprintf(out, "picture %lld %c\n", (long long)f->coded_picture_number, av_get_picture_type_char(f->pict_type));
  const AVFrameSideData* sd = av_frame_get_side_data(f, AV_FRAME_DATA_MOTION_VECTORS);
  if (sd) {
    const AVMotionVector* mv = (const AVMotionVector*)sd->data;
    const size_t n = sd->size / sizeof(*mv);
    for (size_t i = 0; i < n; ++i) {
      if (mv[i].source >= 0 || mv[i].motion_scale == 0) continue; /* forward vectors only */
      const int x0 = mv[i].dst_x - mv[i].w / 2, y0 = mv[i].dst_y - mv[i].h / 2;
      const int block = mv[i].w == 8 ? ((y0 >> 3) & 1) * 2 + ((x0 >> 3) & 1) : 0;
      fprintf(out, "%d %d %d %d %d %d\n", x0 >> 4, y0 >> 4, block, mv[i].motion_x, mv[i].motion_y,
              (int)mv[i].motion_scale);
    }
  }
  fclose(out);
  if (count == capacity) {
    capacity = capacity ? 2 * capacity : 64;
    pictures = realloc(pictures, (size_t)capacity * sizeof(*pictures));
    if (!pictures) exit(2);
  }
  pictures[count].number = f->coded_picture_number;
  pictures[count].text = buf;
  ++count;
}

static int by_number(const void* a, const void* b) {
  const long long x = ((const Picture*)a)->number, y = ((const Picture*)b)->number;
  return x < y ? -1 : x > y;
}

static void drain(AVCodecContext* dec, AVFrame* frame) {
  while (avcodec_receive_frame(dec, frame) == 0) {
    add_picture(frame);
    av_frame_unref(frame);
  }
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  AVFormatContext* fmt = NULL;
  if (avformat_open_input(&fmt, argv[1], NULL, NULL) < 0 || avformat_find_stream_info(fmt, NULL) < 0) {
    fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  const AVCodec* codec = NULL;
  const int st = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (st < 0 || !codec) return 1;
  AVCodecContext* dec = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(dec, fmt->streams[st]->codecpar);
  AVDictionary* opts = NULL;
  av_dict_set(&opts, "flags2", "+export_mvs", 0);
  av_dict_set(&opts, "threads", "1", 0);
  if (avcodec_open2(dec, codec, &opts) < 0) return 1;
  av_dict_free(&opts);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  while (av_read_frame(fmt, pkt) >= 0) {
    if (pkt->stream_index == st && avcodec_send_packet(dec, pkt) >= 0) drain(dec, frame);
    av_packet_unref(pkt);
  }
  avcodec_send_packet(dec, NULL);
  drain(dec, frame);
  qsort(pictures, (size_t)count, sizeof(*pictures), by_number);
  for (int i = 0; i < count; ++i) {
    fputs(pictures[i].text, stdout);
    free(pictures[i].text);
  }
  free(pictures);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&dec);
  avformat_close_input(&fmt);
  return 0;
}
