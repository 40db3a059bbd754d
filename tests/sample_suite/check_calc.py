from calc import add_numbers, mean_square, multiply_numbers


def test_add():
    assert add_numbers(2, 3) == 5


def test_multiply():
    assert multiply_numbers(4, 5) == 20


def test_mean_square():
    assert mean_square([1, 2, 3]) == 14 / 3
