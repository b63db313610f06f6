"""The seeded generator of the C-level table (srand, rand, randint,
random_uniform, random_normal), called through its capsules.

Seeded clustering shuffles with these functions, so they must give the same
bits everywhere.  Known vectors pin the exact streams; a small pure-Python
model of the generator checks many more states and builds the states that
reach the rare branches (uniform results of exactly 1.0, a zero first draw).
"""
import importlib
import math
import struct

import numpy as np
import pytest

import capi
import pelma

MULTIPLIER = 6364136223846793005
INCREMENT = 1442695040888963407
MASK64 = (1 << 64) - 1
MASK32 = (1 << 32) - 1


# --- the model -------------------------------------------------------------

def step(state):
    return (state * MULTIPLIER + INCREMENT) & MASK64


def output(old):
    x = (((old >> 18) ^ old) >> 27) & MASK32
    r = old >> 59
    return ((x >> r) | (x << ((32 - r) & 31))) & MASK32


def model_rand(state):
    return output(state), step(state)


def model_randint(bound, state):
    x, state = model_rand(state)
    m = x * bound
    low = m & MASK32
    if low < bound:
        threshold = ((1 << 32) - bound) % bound
        while low < threshold:
            x, state = model_rand(state)
            m = x * bound
            low = m & MASK32
    return m >> 32, state


def to_float32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def model_uniform(state):
    x, state = model_rand(state)
    return to_float32(float(x)) * 2.0 ** -32, state


def model_normal(state):
    u1, state = model_uniform(state)
    while u1 == 0.0:
        u1, state = model_uniform(state)
    u2, state = model_uniform(state)
    radius = to_float32(math.sqrt(to_float32(math.log(u1)) * -2.0))
    angle = to_float32(u2 * 6.283185307179586)
    return to_float32(to_float32(math.cos(angle)) * radius), state


def state_with_output(value, rotation=0, low_bits=0):
    """A state whose next rand() output is `value`: the top five bits give the
    rotation, bits 27..58 are solved from the xorshift, the low 27 bits are free."""
    x = ((value << rotation) | (value >> ((32 - rotation) & 31))) & MASK32
    state = (rotation << 59) | (low_bits & ((1 << 27) - 1))
    for bit in range(58, 26, -1):
        above = (state >> (bit + 18)) & 1 if bit + 18 < 64 else 0
        state |= (((x >> (bit - 27)) & 1) ^ above) << bit
    assert output(state) == value
    return state


def steps(state, k):
    for _ in range(k):
        state = step(state)
    return state


def random_states(count, seed=1):
    rng = np.random.default_rng(seed)
    return [int(s) for s in rng.integers(0, 1 << 64, size=count, dtype=np.uint64)]


@pytest.fixture
def gen(parops):
    return capi.generator(parops)


# --- the model against the published vectors (guards the model itself) -----

def test_model_reproduces_known_streams():
    state = 1876011003808476466  # srand(0)
    assert [model_rand(steps(state, k))[0] for k in range(4)] == [3894649422, 2055130073, 2315086854, 2925816488]


# --- srand and rand ----------------------------------------------------------

@pytest.mark.parametrize("seed, state", [
    (0, 1876011003808476466),
    (42, 10915315373440060052),
    (12345, 2454684463487790647),
    (MASK64, (MASK64 * MULTIPLIER + 1876011003808476466) & MASK64),
])
def test_srand(gen, seed, state):
    assert gen["srand"](seed) == state


def test_srand_is_one_standard_seeding(gen):
    # start at 0, step, add the seed, step again
    for seed in random_states(50):
        assert gen["srand"](seed) == step((step(0) + seed) & MASK64)


@pytest.mark.parametrize("seed, outputs", [
    (0, [3894649422, 2055130073, 2315086854, 2925816488]),
    (42, [3270867926, 1795671209, 1924641435, 1143034755]),
])
def test_rand_streams(gen, seed, outputs):
    state = gen["srand"](seed)
    got = []
    for _ in outputs:
        value, state = gen["rand"](state)
        got.append(value)
    assert got == outputs


def test_rand_state_after_one_step(gen):
    _, state = gen["rand"](gen["srand"](0))
    assert state == 0x9AF678222E728119


def test_rand_matches_model_on_many_states(gen):
    # covers every rotation amount (top five bits) and arbitrary low bits
    states = random_states(2000) + [r << 59 for r in range(32)] + [MASK64, 0]
    for state in states:
        assert gen["rand"](state) == model_rand(state)


# --- randint -----------------------------------------------------------------

def draw(gen, bound, state, count):
    out = []
    for _ in range(count):
        value, state = gen["randint"](bound, state)
        out.append(value)
    return out, state


def test_randint_small_bound_stream(gen):
    assert draw(gen, 10, gen["srand"](0), 8)[0] == [9, 4, 5, 6, 8, 3, 0, 2]


def test_randint_rejecting_bound_stream(gen):
    # about half of the draws for this bound are rejected
    values, state = draw(gen, 2147483649, gen["srand"](0), 5)
    assert values == [1947324711, 1027565036, 1157543427, 1462908244, 822237569]
    assert state == 0x5B21778E3C8666A8


@pytest.mark.parametrize("bound", [0, 1])
def test_randint_degenerate_bounds_take_one_step(gen, bound):
    for state in random_states(200, seed=bound) + [0, MASK64]:
        assert gen["randint"](bound, state) == (0, step(state))


@pytest.mark.parametrize("bound", [2, 3, 10, 1000, 1 << 31, (1 << 31) + 1, 3000000000, MASK32])
def test_randint_matches_model(gen, bound):
    for state in random_states(500, seed=bound):
        value, new_state = gen["randint"](bound, state)
        assert (value, new_state) == model_randint(bound, state)
        assert value < bound


# --- random_uniform ----------------------------------------------------------

def test_uniform_stream_is_exact(gen):
    state = gen["srand"](0)
    for x in (3894649344, 2055130112, 2315086848):
        value, state = gen["random_uniform"](state)
        assert value == x * 2.0 ** -32


@pytest.mark.parametrize("rand_output, expected", [
    (0, 0.0),
    (1, 2.0 ** -32),
    (4294967040, 1.0 - 2.0 ** -24),
    (4294967167, 1.0 - 2.0 ** -24),  # just below the halfway point
    (4294967168, 1.0),                # halfway: ties to even round up
    (4294967200, 1.0),
    (MASK32, 1.0),
])
def test_uniform_rounding_at_the_ends(gen, rand_output, expected):
    state = state_with_output(rand_output, rotation=rand_output % 32, low_bits=12345)
    assert gen["random_uniform"](state) == (expected, step(state))


def test_uniform_matches_model(gen):
    for state in random_states(2000, seed=7):
        value, new_state = gen["random_uniform"](state)
        assert (value, new_state) == model_uniform(state)
        assert 0.0 <= value <= 1.0


# --- random_normal -----------------------------------------------------------

def test_normal_first_value_from_seed_zero(gen):
    state = gen["srand"](0)
    value, new_state = gen["random_normal"](state)
    assert value == pytest.approx(-0.438327, abs=1e-6)
    assert new_state == steps(state, 2)


def test_normal_with_uniform_one_gives_zero(gen):
    state = state_with_output(4294967295, rotation=3)
    value, new_state = gen["random_normal"](state)
    assert value == 0.0  # of either sign: the logarithm of 1.0 is 0
    assert new_state == steps(state, 2)


def test_normal_redraws_a_zero_first_uniform(gen):
    state = state_with_output(0, rotation=17, low_bits=99)
    value, new_state = gen["random_normal"](state)
    assert new_state == steps(state, 3)
    expected, _ = model_normal(step(state))  # the draw starting one step later
    assert value == pytest.approx(expected, rel=1e-6, abs=1e-6)


def test_normal_matches_model(gen):
    for state in random_states(1000, seed=11):
        value, new_state = gen["random_normal"](state)
        expected, expected_state = model_normal(state)
        assert new_state == expected_state
        assert value == pytest.approx(expected, rel=1e-5, abs=1e-6)


def test_all_functions_agree_bit_for_bit_across_levels():
    levels = pelma.supported_levels()
    if len(levels) < 2:
        pytest.skip("only one level runs on this CPU")
    gens = [capi.generator(importlib.import_module(f"pelma.{lv}.parops")) for lv in levels]
    states = random_states(500, seed=3)
    for name in ("rand", "random_uniform", "random_normal"):
        results = [[g[name](s) for s in states] for g in gens]
        assert results[0] == results[1], name
    for bound in (7, 2147483649):
        results = [[g["randint"](bound, s) for s in states] for g in gens]
        assert results[0] == results[1]
