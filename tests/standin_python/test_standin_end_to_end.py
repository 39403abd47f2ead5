"""setup and authenticate on the stand-in platform, checked by an independent verifier.
(That a signature verifies with the public key, on every platform: tests/features.)"""
import os
import re
import stat
import subprocess
import sys
import textwrap

import pytest

import biometric
import standin_keys
from conftest import ROOT, run_python


def test_module_doc_says_the_stand_in_verifies_no_user():
    assert "verifies no user" in biometric.__doc__


def test_setup_then_a_second_setup_fails_with_already_exists(store):
    assert biometric.setup("alice") is True
    key_file = standin_keys.key_file("alice")
    first = key_file.read_bytes()
    with pytest.raises(RuntimeError, match=r"^Setup failed with error code: 5$"):
        biometric.setup("alice")
    assert key_file.read_bytes() == first


def test_authenticate_unknown_name_fails_with_not_found(store):
    with pytest.raises(RuntimeError, match=r"^Authentication failed with error code: 2$"):
        biometric.authenticate("nobody", b"data")
    assert not store.exists()


@pytest.mark.parametrize("name", ["", "Carol", "../../etc/passwd", "a\0b", "ключ 🔑", "n" * 1000])
def test_awkward_names_stay_inside_the_store(store, name):
    assert biometric.setup(name) is True
    key_file = standin_keys.key_file(name)
    assert key_file.is_file() and store in key_file.parents
    assert stat.S_IMODE(key_file.stat().st_mode) == 0o600
    assert stat.S_IMODE(store.stat().st_mode) == 0o700
    assert sorted(p for p in store.rglob("*") if p.is_file()) == [key_file]
    signature = bytes(biometric.authenticate(name, b"data"))
    assert standin_keys.verifies(standin_keys.public_key(name), b"data", signature)


def test_damaged_key_file_is_unknown_error_and_left_alone(store):
    biometric.setup("dave")
    key_file = standin_keys.key_file("dave")
    key_file.write_bytes(b"-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n")
    before = key_file.stat()
    with pytest.raises(RuntimeError, match=r"^Authentication failed with error code: 1$"):
        biometric.authenticate("dave", b"data")
    after = key_file.stat()
    assert (after.st_mtime_ns, after.st_size) == (before.st_mtime_ns, before.st_size)


def test_store_that_is_a_file_is_an_os_error(store):
    store.write_text("not a directory")
    with pytest.raises(RuntimeError, match=r"^Setup failed with error code: -2147024893$"):  # 0x80070003
        biometric.setup("erin")


def test_credentials_persist_across_processes(store):
    enrol = run_python("import biometric; print(biometric.setup('frank'))", store)
    assert enrol.stdout == "True\n"
    sign = run_python(
        """
        import sys, biometric
        sys.stdout.write(bytes(biometric.authenticate('frank', sys.argv[1].encode())).hex())
        """,
        store, "persisted",
    )
    signature = bytes.fromhex(sign.stdout)
    assert standin_keys.verifies(standin_keys.public_key("frank"), b"persisted", signature)
    # And this process sees the credential the other one made.
    assert standin_keys.verifies(standin_keys.public_key("frank"), b"x", bytes(biometric.authenticate("frank", b"x")))


def test_racing_processes_enrol_a_name_exactly_once(store):
    # Each process imports the module and waits; all are released at once.
    code = """
        import sys, biometric
        print("ready", flush=True)
        sys.stdin.readline()
        try:
            print(biometric.setup("race"))
        except RuntimeError as error:
            print(error)
        """
    env = dict(os.environ, BIOMETRIC_STANDIN_STORE=str(store))
    processes = [
        subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        for _ in range(16)
    ]
    try:
        for p in processes:
            assert p.stdout.readline() == "ready\n"
        for p in processes:
            p.stdin.write("go\n")
            p.stdin.flush()
        outcomes = [p.communicate(timeout=120)[0].strip() for p in processes]
    finally:
        for p in processes:
            if p.poll() is None:
                p.kill()
    assert sorted(outcomes) == ["Setup failed with error code: 5"] * 15 + ["True"]
    assert [p.name for p in store.iterdir()] == ["race.key"]
    assert standin_keys.verifies(standin_keys.public_key("race"), b"d", bytes(biometric.authenticate("race", b"d")))


def test_demo_enrols_once_and_verifies(store):
    demo = [sys.executable, str(ROOT / "examples" / "demo.py"), "demo-user"]
    env = dict(os.environ, BIOMETRIC_STANDIN_STORE=str(store))
    first = subprocess.run(demo, env=env, capture_output=True, text=True, timeout=120)
    second = subprocess.run(demo, env=env, capture_output=True, text=True, timeout=120)
    assert first.returncode == 0 and second.returncode == 0, first.stderr + second.stderr
    assert "'demo-user' (enrolled now)" in first.stdout
    assert "already enrolled" in second.stdout
    assert "verified:  yes" in first.stdout and "verified:  yes" in second.stdout


# The examples of programs that keep running: how often their own work ticked while a
# prompt was up, and the lines they end with.
@pytest.mark.parametrize("example, counts, last", [
    ("threaded_sign_in.py", 2, None),
    ("async_sign_in.py", 1, "the second sign-in was cancelled after 0.1 s"),
])
def test_examples_keep_running_while_the_user_is_asked(store, example, counts, last):
    env = dict(os.environ, BIOMETRIC_STANDIN_STORE=str(store), BIOMETRIC_STANDIN_DELAY_MS="300")
    run = subprocess.run([sys.executable, str(ROOT / "examples" / example)], env=env, capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    ticks = [int(n) for n in re.findall(r"ticked (\d+) times", run.stdout)]
    # 300 ms of each prompt at a tick per 10 ms: far more than a blocked main thread gets.
    assert len(ticks) == counts and min(ticks) >= 10, run.stdout
    assert last is None or run.stdout.splitlines()[-1] == last
    assert list(store.iterdir()) == []
