"""The web viewer in a real headless Chromium: what a user sees and clicks."""
import re

import pytest

from browser import start_browser
from trace_programs import make_traces
from viewer_process import running_viewer

WAIT = 30


@pytest.fixture(scope="module")
def viewer(tmp_path_factory, vesk_env):
    root = tmp_path_factory.mktemp("viewer_browser")
    db = make_traces(root, vesk_env)
    with running_viewer(db, root, vesk_env) as (url, _):
        yield url


@pytest.fixture(scope="module")
def browser():
    driver = start_browser()
    driver.implicitly_wait(0)
    yield driver
    driver.quit()


@pytest.fixture
def page(browser, viewer):
    from selenium.webdriver.support.ui import WebDriverWait

    browser.get("about:blank")
    browser.get(viewer)
    wait = WebDriverWait(browser, WAIT)
    wait.until(lambda driver: driver.find_elements("css selector", "#trace-list .trace"))
    return browser, wait


def css(driver, selector):
    return driver.find_elements("css selector", selector)


def open_trace(browser, wait, text):
    item = next(item for item in css(browser, "#trace-list .trace") if text in item.text)
    item.click()
    wait.until(lambda driver: css(driver, "#tree .call"))
    return item


def test_list_shows_the_traces_with_their_outcomes(page):
    browser, wait = page
    items = css(browser, "#trace-list .trace")
    assert len(items) == 5
    texts = [item.text for item in items]
    assert any("shop.py alice 50" in text for text in texts)
    failing = next(item for item in items if "check_failing.py::test_total_stays_small" in item.text)
    assert failing.find_element("css selector", ".badge").text == "failed"


def test_filters_narrow_the_list(page):
    browser, wait = page
    from selenium.webdriver.support.ui import Select

    Select(browser.find_element("id", "filter-outcome")).select_by_value("failed")
    browser.find_element("css selector", "#filters button").click()
    wait.until(lambda driver: len(css(driver, "#trace-list .trace")) == 1)
    failing = css(browser, "#trace-list .trace")[0].text
    assert "check_failing.py::test_total_stays_small" in failing
    assert "· 1 thread" in failing and "1 threads" not in failing  # a pytest test's trace has one thread


def test_opening_a_trace_shows_its_tree_timeline_and_a_calls_values(page):
    browser, wait = page
    open_trace(browser, wait, "shop.py alice 50")
    assert "shop.py alice 50" in browser.find_element("css selector", "#trace-head h2").text
    titles = [title.text for title in css(browser, ".thread-title")]
    assert titles[0].startswith("Thread MainThread") and titles[1].startswith("Thread auditor")
    wait.until(lambda driver: driver.execute_script("return document.body.dataset.chartShownMs"))
    root = css(browser, "#tree .call")[0]
    # The program ends by sys.exit(0): a normal end, not a raised program.
    assert "module __main__" in root.text and "→ exit 0" in root.text and "raised" not in root.text
    root.find_element("css selector", ".toggle").click()
    wait.until(lambda driver: any("__main__.main" in c.text for c in css(driver, "#tree .children > .call")))
    main_call = next(c for c in css(browser, "#tree .children > .call") if "__main__.main" in c.text)
    assert "argv=['shop.py', 'alice', '50']" in main_call.text and "→ 0" in main_call.text
    main_call.find_element("css selector", ".name").click()
    wait.until(lambda driver: "__main__.main" in driver.find_element("id", "detail").text)
    detail = browser.find_element("id", "detail").text
    assert "Arguments" in detail and "argv" in detail and "Returned" in detail
    # An object's text as it is, a string in quotes.
    assert re.search(r"inventory: <inventory\.Inventory object at 0x[0-9a-f]+>", detail), detail
    assert 'customer: "alice"' in detail


def test_search_finds_a_call_and_reveals_it_in_the_tree(page):
    browser, wait = page
    open_trace(browser, wait, "shop.py alice 50")
    browser.find_element("id", "search-input").send_keys("apply_discount")
    browser.find_element("css selector", "#search button").click()
    wait.until(lambda driver: css(driver, "#search-results .hit"))
    assert "1 call matches apply_discount" in browser.find_element("id", "search-results").text
    css(browser, "#search-results .hit")[0].click()
    wait.until(lambda driver: css(driver, ".row.selected"))
    selected = browser.find_element("css selector", ".row.selected").text
    assert "pricing.apply_discount" in selected and "amount=4.0, rate=0.05" in selected and "→ 3.8" in selected
    wait.until(lambda driver: "pricing.apply_discount" in driver.find_element("id", "detail").text)


def test_failed_test_links_to_the_call_that_raised(page):
    browser, wait = page
    open_trace(browser, wait, "check_failing.py::test_total_stays_small")
    assert browser.find_element("css selector", "#trace-head .badge").text == "failed"
    links = css(browser, "#raised .raised-link")
    assert [link.text.split(" ")[0] for link in links] == ["check_failing.checked_total"]
    links[0].click()
    wait.until(lambda driver: css(driver, ".row.selected"))
    selected = browser.find_element("css selector", ".call.raised > .row.selected").text
    assert "check_failing.checked_total" in selected and "✗ raised" in selected
    wait.until(lambda driver: "Raised" in driver.find_element("id", "detail").text)
    assert "values" in browser.find_element("id", "detail").text


MANY_CALLS = """
def step(i):
    return i

def special(i):
    return -i

def tick():
    return None

def loop():
    for i in range(250):
        step(i)
    for _ in range(300):
        tick()
    return special(7)

loop()
"""


@pytest.fixture(scope="module")
def wide_viewer(tmp_path_factory, vesk_env):
    """A trace whose one call has more children than the viewer sends at once, and whose
    budget cut one function."""
    from trace_programs import vesk

    root = tmp_path_factory.mktemp("viewer_wide")
    (root / "wide.py").write_text(MANY_CALLS)
    run = vesk(["run", "--db", str(root / "wide.sqlite3"), "--budget", "260", "wide.py"], root, vesk_env)
    assert run.returncode == 0, run.stderr
    with running_viewer(root / "wide.sqlite3", root, vesk_env, "last") as (url, _):
        yield url


def test_search_reveals_a_call_beyond_the_first_page_of_its_siblings(browser, wide_viewer):
    from selenium.webdriver.support.ui import WebDriverWait

    wait = WebDriverWait(browser, WAIT)
    browser.get("about:blank")
    browser.get(wide_viewer)  # opens the trace named on the command line
    wait.until(lambda driver: css(driver, "#tree .call"))
    facts = browser.find_element("css selector", "#trace-head .facts").text
    assert "only the first 260 calls recorded of __main__.tick (300 calls)" in facts
    browser.find_element("id", "search-input").send_keys("special")
    browser.find_element("css selector", "#search button").click()
    wait.until(lambda driver: css(driver, "#search-results .hit"))
    css(browser, "#search-results .hit")[0].click()
    wait.until(lambda driver: css(driver, ".row.selected"))
    assert "__main__.special(i=7) → -7" in browser.find_element("css selector", ".row.selected").text
    # the pages before it were loaded on the way
    rows = css(browser, ".call > .row")
    assert len([row for row in rows if "__main__.step(" in row.text]) == 250
