<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name></name>
    <message id="korvane_auto_encryption_tool">
        <source>Korvane Batch Encryption Tool</source>
        <translation>Korvane Batch Encryption Tool</translation>
    </message>
    <message id="korvane_account">
        <source>Account e-mail</source>
        <translation>Account e-mail</translation>
    </message>
    <message id="web_auth_string">
        <source>Web service authentication string</source>
        <translation>Web service authentication string</translation>
    </message>
    <message id="remember_login">
        <source>Remember sign-in</source>
        <translation>Remember sign-in</translation>
    </message>
    <message id="please_enter_account_and_auth_string">
        <source>Please enter the account e-mail and the authentication string.</source>
        <translation>Please enter the account e-mail and the authentication string.</translation>
    </message>
    <message id="sign_in">
        <source>Sign In</source>
        <translation>Sign In</translation>
    </message>
    <message id="sign_up">
        <source>Sign Up</source>
        <translation>Sign Up</translation>
    </message>
    <message id="tutorial">
        <source>Tutorial</source>
        <translation>Tutorial</translation>
    </message>
    <message id="login_failed_please_check_network">
        <source>Sign-in failed. Please check your network connection.</source>
        <translation>Sign-in failed. Please check your network connection.</translation>
    </message>
    <message id="account_type_not_supported">
        <source>This account type is not supported.</source>
        <translation>This account type is not supported.</translation>
    </message>
    <message id="account_or_code_incorrect">
        <source>The account or the authentication string is incorrect.</source>
        <translation>The account or the authentication string is incorrect.</translation>
    </message>
    <message id="login_failed_please_check">
        <source>Sign-in failed. Please check your account details.</source>
        <translation>Sign-in failed. Please check your account details.</translation>
    </message>
    <message id="welcome">
        <source>Welcome,</source>
        <translation>Welcome,</translation>
    </message>
    <message id="sign_out">
        <source>Sign Out</source>
        <translation>Sign Out</translation>
    </message>
    <message id="manual_encryption">
        <source>Manual Encryption</source>
        <translation>Manual Encryption</translation>
    </message>
    <message id="auto_encryption">
        <source>Automatic Encryption</source>
        <translation>Automatic Encryption</translation>
    </message>
    <message id="close_window_title">
        <source>Close the window?</source>
        <translation>Close the window?</translation>
    </message>
    <message id="close_window_message">
        <source>Encryption is still running. Closing the window stops it after the current file.</source>
        <translation>Encryption is still running. Closing the window stops it after the current file.</translation>
    </message>
    <message id="confirm">
        <source>Confirm</source>
        <translation>Confirm</translation>
    </message>
    <message id="cancel">
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
    <message id="input_directory">
        <source>Input folder</source>
        <translation>Input folder</translation>
    </message>
    <message id="select_input_directory">
        <source>Select the input folder</source>
        <translation>Select the input folder</translation>
    </message>
    <message id="output_directory">
        <source>Output folder</source>
        <translation>Output folder</translation>
    </message>
    <message id="select_output_directory">
        <source>Select the output folder</source>
        <translation>Select the output folder</translation>
    </message>
    <message id="browse">
        <source>Browse…</source>
        <translation>Browse…</translation>
    </message>
    <message id="license_profile">
        <source>Licence profile</source>
        <translation>Licence profile</translation>
    </message>
    <message id="create_folder_toggle">
        <source>Create a sub-folder for this profile in the output folder</source>
        <translation>Create a sub-folder for this profile in the output folder</translation>
    </message>
    <message id="file_name">
        <source>File name</source>
        <translation>File name</translation>
    </message>
    <message id="input_path">
        <source>Input path</source>
        <translation>Input path</translation>
    </message>
    <message id="output_path">
        <source>Output path</source>
        <translation>Output path</translation>
    </message>
    <message id="file_size">
        <source>Size</source>
        <translation>Size</translation>
    </message>
    <message id="status">
        <source>Status</source>
        <translation>Status</translation>
    </message>
    <message id="auto_generated">
        <source>Generated when encrypted</source>
        <translation>Generated when encrypted</translation>
    </message>
    <message id="tooltip_auto_generate">
        <source>The output path is set once the file has been encrypted.</source>
        <translation>The output path is set once the file has been encrypted.</translation>
    </message>
    <message id="STATUS_PENDING">
        <source>Pending</source>
        <translation>Pending</translation>
    </message>
    <message id="STATUS_PROCESSING">
        <source>Encrypting</source>
        <translation>Encrypting</translation>
    </message>
    <message id="STATUS_COMPLETED">
        <source>Completed</source>
        <translation>Completed</translation>
    </message>
    <message id="STATUS_FAILED">
        <source>Failed</source>
        <translation>Failed</translation>
    </message>
    <message id="failed_next_try">
        <source>Failed, next try at %1</source>
        <translation>Failed, next try at %1</translation>
    </message>
    <message id="failure_reason">
        <source>Reason</source>
        <translation>Reason</translation>
    </message>
    <message id="copy_reason">
        <source>Copy reason</source>
        <translation>Copy reason</translation>
    </message>
    <message id="refresh">
        <source>Refresh</source>
        <translation>Refresh</translation>
    </message>
    <message id="open_input_folder">
        <source>Show Input File</source>
        <translation>Show Input File</translation>
    </message>
    <message id="open_output_folder">
        <source>Show Output File</source>
        <translation>Show Output File</translation>
    </message>
    <message id="start_encryption">
        <source>Start</source>
        <translation>Start</translation>
    </message>
    <message id="cancel_encryption">
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
    <message id="cancel_confirmation_title">
        <source>Cancel encryption?</source>
        <translation>Cancel encryption?</translation>
    </message>
    <message id="cancel_confirmation_message">
        <source>The file being encrypted is finished; the remaining files are not encrypted.</source>
        <translation>The file being encrypted is finished; the remaining files are not encrypted.</translation>
    </message>
    <message id="cancel_success_title">
        <source>Encryption cancelled</source>
        <translation>Encryption cancelled</translation>
    </message>
    <message id="cancel_success_message">
        <source>No further files will be encrypted in this batch.</source>
        <translation>No further files will be encrypted in this batch.</translation>
    </message>
    <message id="ok">
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message id="scan_directory">
        <source>Watched folder</source>
        <translation>Watched folder</translation>
    </message>
    <message id="set_scan_directory">
        <source>Select the folder to watch</source>
        <translation>Select the folder to watch</translation>
    </message>
    <message id="license_right">
        <source>Right</source>
        <translation>Right</translation>
    </message>
    <message id="start_scanning">
        <source>Start Watching</source>
        <translation>Start Watching</translation>
    </message>
    <message id="scanning">
        <source>Watching…</source>
        <translation>Watching…</translation>
    </message>
    <message id="stop_scanning">
        <source>Stop</source>
        <translation>Stop</translation>
    </message>
    <message id="clear_list">
        <source>Clear List</source>
        <translation>Clear List</translation>
    </message>
    <message id="stop_scanning_confirmation_title">
        <source>Stop watching?</source>
        <translation>Stop watching?</translation>
    </message>
    <message id="stop_scanning_confirmation_message">
        <source>The file being encrypted is finished; no further files are encrypted.</source>
        <translation>The file being encrypted is finished; no further files are encrypted.</translation>
    </message>
    <message id="scan_stopped_title">
        <source>Watching stopped</source>
        <translation>Watching stopped</translation>
    </message>
    <message id="scan_stopped_message">
        <source>The folder is no longer watched.</source>
        <translation>The folder is no longer watched.</translation>
    </message>
    <message id="start_watching_after_sign_in">
        <source>Start watching after sign-in</source>
        <translation>Start watching after sign-in</translation>
    </message>
    <message id="process_log_unusable">
        <source>The processing log cannot be used: %1. Nothing is encrypted until it works again; the next look tries again.</source>
        <translation>The processing log cannot be used: %1. Nothing is encrypted until it works again; the next look tries again.</translation>
    </message>
    <message id="output_inside_input_title">
        <source>Choose another output folder</source>
        <translation>Choose another output folder</translation>
    </message>
    <message id="output_inside_input_message">
        <source>The output folder is the input folder or lies inside it, so the encrypted copies would be read again as new files or overwrite the originals. Choose an output folder outside the input folder.</source>
        <translation>The output folder is the input folder or lies inside it, so the encrypted copies would be read again as new files or overwrite the originals. Choose an output folder outside the input folder.</translation>
    </message>
    <message id="output_inside_watch_title">
        <source>Choose another output folder</source>
        <translation>Choose another output folder</translation>
    </message>
    <message id="output_inside_watch_message">
        <source>The output folder is the watched folder or lies inside it, so every look would take the encrypted copies for new products. Choose an output folder outside the watched folder.</source>
        <translation>The output folder is the watched folder or lies inside it, so every look would take the encrypted copies for new products. Choose an output folder outside the watched folder.</translation>
    </message>
    <!-- the packager: its setting and why it cannot be run -->
    <message id="packager_setting">
        <source>Packager</source>
        <translation>Packager</translation>
    </message>
    <message id="packager_setting_placeholder">
        <source>Default: %1</source>
        <translation>Default: %1</translation>
    </message>
    <message id="packager_unusable_title">
        <source>The packager cannot be run</source>
        <translation>The packager cannot be run</translation>
    </message>
    <message id="packager_missing">
        <source>There is no packager program at %1.</source>
        <translation>There is no packager program at %1.</translation>
    </message>
    <message id="packager_is_folder">
        <source>%1 is a folder, not the packager program.</source>
        <translation>%1 is a folder, not the packager program.</translation>
    </message>
    <message id="packager_not_regular_file">
        <source>%1 is not a regular file.</source>
        <translation>%1 is not a regular file.</translation>
    </message>
    <message id="packager_not_executable">
        <source>%1 is not executable.</source>
        <translation>%1 is not executable.</translation>
    </message>
    <message id="packager_no_resource_folder">
        <source>The application's resource folder %1 does not exist, so the packager cannot be looked for there.</source>
        <translation>The application's resource folder %1 does not exist, so the packager cannot be looked for there.</translation>
    </message>
    <message id="packager_source_named">
        <source>This path was entered under Packager.</source>
        <translation>This path was entered under Packager.</translation>
    </message>
    <message id="packager_source_variable">
        <source>This path was set with KORVANE_PACKAGER.</source>
        <translation>This path was set with KORVANE_PACKAGER.</translation>
    </message>
    <message id="packager_source_resource_folder">
        <source>Neither the Packager setting nor KORVANE_PACKAGER names a packager, so it was looked for in the application's resource folder.</source>
        <translation>Neither the Packager setting nor KORVANE_PACKAGER names a packager, so it was looked for in the application's resource folder.</translation>
    </message>
    <message id="packager_how_to_provide">
        <source>Enter the path of the vendor's mp4encrypt under Packager on the Manual Encryption tab, or set KORVANE_PACKAGER before starting the application. Nothing has been encrypted.</source>
        <translation>Enter the path of the vendor's mp4encrypt under Packager on the Manual Encryption tab, or set KORVANE_PACKAGER before starting the application. Nothing has been encrypted.</translation>
    </message>
    <message id="watch_refused_title">
        <source>Watching cannot start</source>
        <translation>Watching cannot start</translation>
    </message>
    <message id="watch_overlap_message">
        <source>Another watcher on %1 watches %2, which overlaps %3; two watchers over one folder would make two licence profiles for it.</source>
        <translation>Another watcher on %1 watches %2, which overlaps %3; two watchers over one folder would make two licence profiles for it.</translation>
    </message>
    <message id="watch_no_library_mark_message">
        <source>The library mark (%2) of the watched folder %1 can be neither read nor written: %3. Watchers sharing a processing log tell folders apart by it; without it a file could be encrypted once for each path the share is mounted at.</source>
        <translation>The library mark (%2) of the watched folder %1 can be neither read nor written: %3. Watchers sharing a processing log tell folders apart by it; without it a file could be encrypted once for each path the share is mounted at.</translation>
    </message>
    <message id="files_at_once">
        <source>Files at once</source>
        <translation>Files at once</translation>
    </message>
    <message id="stable_for">
        <source>Stable for</source>
        <translation>Stable for</translation>
    </message>
    <message id="stable_for_seconds_unit">
        <source>s</source>
        <translation>s</translation>
    </message>
    <message id="duration_under_minute">
        <source>less than a minute</source>
        <translation>less than a minute</translation>
    </message>
    <message id="duration_minutes">
        <source>about %1 min</source>
        <translation>about %1 min</translation>
    </message>
    <message id="duration_hours">
        <source>about %1 h</source>
        <translation>about %1 h</translation>
    </message>
    <message id="duration_hours_minutes">
        <source>about %1 h %2 min</source>
        <translation>about %1 h %2 min</translation>
    </message>
    <message id="batch_progress_done">
        <source>%1 of %2</source>
        <translation>%1 of %2</translation>
    </message>
    <message id="batch_progress_failed">
        <source>%1 failed</source>
        <translation>%1 failed</translation>
    </message>
    <message id="batch_progress_rate">
        <source>%1/s</source>
        <translation>%1/s</translation>
    </message>
    <message id="batch_progress_left">
        <source>%1 left</source>
        <translation>%1 left</translation>
    </message>
    <message id="batch_progress_took">
        <source>took %1</source>
        <translation>took %1</translation>
    </message>
    <message id="batch_progress_cancelled">
        <source>cancelled after %1</source>
        <translation>cancelled after %1</translation>
    </message>
    <message id="watch_status_counts">
        <source>Since %1: %2 encrypted · %3 failed</source>
        <translation>Since %1: %2 encrypted · %3 failed</translation>
    </message>
    <message id="watch_status_next_look">
        <source>next look in %1 s</source>
        <translation>next look in %1 s</translation>
    </message>
    <message id="watch_status_looking">
        <source>looking now</source>
        <translation>looking now</translation>
    </message>
    <message id="watch_status_backing_off">
        <source>%1 failing, next try at %2</source>
        <translation>%1 failing, next try at %2</translation>
    </message>
    <message id="watch_status_by_events">
        <source>reacting to changes</source>
        <translation>reacting to changes</translation>
    </message>
    <message id="watch_status_by_looking">
        <source>no change events: looking regularly</source>
        <translation>no change events: looking regularly</translation>
    </message>
    <message id="notice_batch_finished">
        <source>Manual encryption finished</source>
        <translation>Manual encryption finished</translation>
    </message>
    <message id="notice_batch_cancelled">
        <source>Manual encryption cancelled</source>
        <translation>Manual encryption cancelled</translation>
    </message>
    <message id="notice_watch_failed">
        <source>Automatic encryption: files failed</source>
        <translation>Automatic encryption: files failed</translation>
    </message>
    <message id="notice_watch_failed_body">
        <source>Encryption failed for %1 of the watched files. See the Automatic Encryption tab.</source>
        <translation>Encryption failed for %1 of the watched files. See the Automatic Encryption tab.</translation>
    </message>
    <message id="encrypt_again">
        <source>Encrypt again</source>
        <translation>Encrypt again</translation>
    </message>
    <message id="retry_failed">
        <source>Retry failed</source>
        <translation>Retry failed</translation>
    </message>
    <message id="history_button">
        <source>History…</source>
        <translation>History…</translation>
    </message>
    <message id="history_title">
        <source>Encryption history</source>
        <translation>Encryption history</translation>
    </message>
    <message id="history_filter">
        <source>Filter by file or folder</source>
        <translation>Filter by file or folder</translation>
    </message>
    <message id="history_column_file">
        <source>File</source>
        <translation>File</translation>
    </message>
    <message id="history_column_folder">
        <source>Folder</source>
        <translation>Folder</translation>
    </message>
    <message id="history_column_time">
        <source>Time</source>
        <translation>Time</translation>
    </message>
    <message id="history_column_output">
        <source>Output</source>
        <translation>Output</translation>
    </message>
    <message id="history_column_outcome">
        <source>Outcome</source>
        <translation>Outcome</translation>
    </message>
    <message id="export_csv">
        <source>Export CSV…</source>
        <translation>Export CSV…</translation>
    </message>
    <message id="export_csv_title">
        <source>Export the history as CSV</source>
        <translation>Export the history as CSV</translation>
    </message>
    <message id="export_csv_failed_title">
        <source>The history could not be exported</source>
        <translation>The history could not be exported</translation>
    </message>
    <message id="export_csv_failed_message">
        <source>%1 could not be written: %2</source>
        <translation>%1 could not be written: %2</translation>
    </message>
    <message id="history_log_unusable">
        <source>The processing log cannot be used: %1</source>
        <translation>The processing log cannot be used: %1</translation>
    </message>
    <message id="process_log_opening">
        <source>Opening the processing log…</source>
        <translation>Opening the processing log…</translation>
    </message>
    <message id="history_loading">
        <source>Reading the history…</source>
        <translation>Reading the history…</translation>
    </message>
    <message id="encrypt_again_failed_title">
        <source>The file cannot be encrypted again</source>
        <translation>The file cannot be encrypted again</translation>
    </message>
    <message id="close">
        <source>Close</source>
        <translation>Close</translation>
    </message>
    <message id="sign_out_confirmation_title">
        <source>Sign out?</source>
        <translation>Sign out?</translation>
    </message>
    <message id="sign_out_confirmation_message">
        <source>Encryption is still running. Signing out stops it after the current file.</source>
        <translation>Encryption is still running. Signing out stops it after the current file.</translation>
    </message>
    <message id="file_table_name">
        <source>Files</source>
        <translation>Files</translation>
    </message>
    <message id="rows_left_out">
        <source>The %1 oldest encrypted files are not listed here; History lists every file.</source>
        <translation>The %1 oldest encrypted files are not listed here; History lists every file.</translation>
    </message>
    <message id="serve_metrics">
        <source>Serve metrics and a status page at</source>
        <translation>Serve metrics and a status page at</translation>
    </message>
    <message id="metrics_served_at">
        <source>Served at %1</source>
        <translation>Served at %1</translation>
    </message>
    <message id="metrics_not_served">
        <source>Not served: %1</source>
        <translation>Not served: %1</translation>
    </message>
</context>
</TS>
