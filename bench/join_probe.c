/* Finds the join of two tones in a recording, for bench/gapless.
 *
 *   join_probe FILE RATE LEN_A LEN_B
 *
 * FILE is s16le stereo at RATE frames a second: silence, then tone A of LEN_A
 * frames, whatever the player put at the join, then tone B of LEN_B frames
 * (more may follow). The tones are one sine cut in two, so played without a
 * gap they join without a seam. Prints
 *
 *   SILENCE_MS JUMP_AT_JOIN JUMP_INSIDE RATIO HEARD_A_MS
 *
 * SILENCE_MS: the run of near-zero frames at the join (0 when there is none);
 * JUMP_AT_JOIN: the largest sample-to-sample step within 50 ms of the join;
 * JUMP_INSIDE: the largest step in the steady stretches of A and B (from 100 ms
 * after a tone's start to 100 ms before its end);
 * HEARD_A_MS: how much of A was heard before the join (LEN_A when whole).
 *
 * Exit status 0 with the figures; 3 when the recording does not hold all of
 * B yet (the caller records on and asks again); 1 when it makes no sense (a
 * silence inside A, say), with the reason on stderr.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static short *frames;   /* interleaved left, right */
static long count;      /* frames in the recording */
static int quiet_below; /* near zero: under 3% of the tone's amplitude */

static int loudness(long i)
{
    int l = abs(frames[2 * i]), r = abs(frames[2 * i + 1]);
    return l > r ? l : r;
}

static int quiet(long i) { return loudness(i) < quiet_below; }

/* The step into frame i, the larger of the two channels'. */
static int jump(long i)
{
    int l = abs(frames[2 * i] - frames[2 * i - 2]), r = abs(frames[2 * i + 1] - frames[2 * i - 1]);
    return l > r ? l : r;
}

static int largest_jump(long from, long to)
{
    int most = 0;
    if (from < 1)
        from = 1;
    if (to > count)
        to = count;
    for (long i = from; i < to; ++i)
        if (jump(i) > most)
            most = jump(i);
    return most;
}

static int read_all(const char *path)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return -1;
    size_t size = 0, room = 1 << 20, n;
    char *bytes = malloc(room);
    while (bytes && (n = fread(bytes + size, 1, room - size, f)) > 0) {
        size += n;
        if (size == room)
            bytes = realloc(bytes, room *= 2);
    }
    fclose(f);
    if (!bytes)
        return -1;
    frames = (short *)bytes;
    count = (long)(size / 4); /* a frame still being written is left out */
    return 0;
}

/* The amplitude of the tones: the 99th percentile of the loud frames' peaks
 * (a sine spends 1% of its time above 0.9999 of its amplitude). */
static int amplitude(void)
{
    static long histogram[32769];
    long loud = 0;
    for (long i = 0; i < count; ++i)
        if (loudness(i) > 256) {
            ++histogram[loudness(i)];
            ++loud;
        }
    if (loud < 1000)
        return 0;
    long above = 0;
    for (int v = 32768; v > 256; --v)
        if ((above += histogram[v]) >= loud / 100)
            return v;
    return 0;
}

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: join_probe FILE RATE LEN_A LEN_B\n");
        return 2;
    }
    const double rate = atof(argv[2]);
    const long len_a = atol(argv[3]), len_b = atol(argv[4]);
    const long ms50 = (long)(rate * 0.05), ms100 = (long)(rate * 0.1);
    if (read_all(argv[1]) != 0) {
        fprintf(stderr, "join_probe: cannot read %s\n", argv[1]);
        return 1;
    }
    const int amp = amplitude();
    if (amp == 0)
        return 3; /* no tone yet */
    quiet_below = amp * 3 / 100;

    long start = 0;
    while (start < count && quiet(start))
        ++start;
    /* A sine crosses zero in one near-zero frame (a step is 6% of the
     * amplitude at 441 Hz), so two in a row are silence. */
    const long expected = start + len_a, late = expected + ms50 / 5;
    long join = -1, join_end = -1;
    for (long i = start; i + 1 < count && i < late; ++i) {
        if (!quiet(i) || !quiet(i + 1))
            continue;
        long end = i;
        while (end < count && quiet(end))
            ++end;
        if (end == count)
            return 3; /* still silent: B has not begun */
        join = i;
        join_end = end;
        break;
    }
    if (join < 0) {
        if (count < late)
            return 3;
        join = join_end = expected; /* no silence: the tones meet where A ends */
    }
    if (join - start < len_a / 2) {
        fprintf(stderr, "join_probe: %.1f ms of silence %.1f ms into tone A\n",
                (join_end - join) * 1000.0 / rate, (join - start) * 1000.0 / rate);
        return 1;
    }
    if (count < join_end + len_b)
        return 3;

    const int at_join = largest_jump(join - ms50, join_end + ms50);
    const int in_a = largest_jump(start + ms100, join - ms100);
    const int in_b = largest_jump(join_end + ms100, join_end + len_b - ms100);
    const int inside = in_a > in_b ? in_a : in_b;
    printf("%.2f %d %d %.2f %.1f\n", (join_end - join) * 1000.0 / rate, at_join, inside,
           inside > 0 ? (double)at_join / inside : 0.0, (join - start) * 1000.0 / rate);
    return 0;
}
